#pragma once
// The thin terminal I/O around the pure pieces: reading keys from a file
// descriptor, running the line editor on the terminal, and reading a secret
// line with echo off.

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/lineeditor.h"

namespace nimbrel::tui {

/// How long to wait after an ESC byte for the rest of an escape sequence
/// before taking it as the Esc key. Terminals send a whole sequence at once.
inline constexpr std::chrono::milliseconds kEscTimeout{50};

/// Reads keys from a file descriptor (a terminal in raw mode, or a pipe in tests).
class KeyReader {
 public:
  explicit KeyReader(int fd, std::chrono::milliseconds escTimeout = kEscTimeout)
      : fd_(fd), escTimeout_(escTimeout) {}

  /// The next key; nullopt at the end of input. Blocks until a key is complete.
  Result<std::optional<Key>> Next();

 private:
  int fd_;
  std::chrono::milliseconds escTimeout_;
  KeyDecoder decoder_;
  bool atEnd_ = false;
};

enum class EditOutcome { Submitted, Cancelled };

struct EditResult {
  EditOutcome outcome = EditOutcome::Cancelled;
  std::string text = {};  ///< the submitted text (empty when cancelled)
};

/// Called on Enter with the editor. Return true to end the editor with its
/// text, false to keep editing; a hook that rejects an answer may clear the
/// text and set a new placeholder ("Invalid input. ...") before returning false.
using SubmitHook = std::function<bool(LineEditor&)>;

/// Runs the editor on the terminal of `io` in raw mode until Enter is
/// accepted, or Esc or Ctrl+C cancels (also the end of input). The line stays
/// on screen and the cursor moves to the start of the next line. Fails without
/// touching the terminal when standard input or output is not a terminal, or
/// TERM is "dumb"; callers fall back to a plain prompt then.
Result<EditResult> RunLineEditor(iostreams::IOStreams& io, LineEditor& editor,
                                 const SubmitHook& onSubmit = {});

/// The editor loop itself over any key source and sink, without terminal
/// checks or raw mode. `styled` dims the placeholder.
Result<EditResult> RunEditorLoop(KeyReader& keys, std::ostream& out, LineEditor& editor,
                                 const SubmitHook& onSubmit, bool styled);

/// Reads one line with echo off when standard input is a terminal (the
/// terminal's own line editing applies; Ctrl+C interrupts as usual and the
/// echo comes back). `prompt` is written to standard output once echo is off,
/// so quick typing right after it is not shown. From a pipe or file it reads
/// one line as it is. The line feed and a carriage return before it are
/// removed; the caller prints the newline the user's Enter did not echo.
/// Fails at the end of input when nothing was read.
Result<std::string> ReadHiddenLine(iostreams::IOStreams& io, std::string_view prompt = {});

}  // namespace nimbrel::tui
