#pragma once
// Runs a program on a pseudo-terminal of a given size, for tests of what users
// see on a real terminal: prompts, colours, progress bars, keys, Ctrl-C.
//
// The environment is the one of run.h plus TERM=xterm-256color (a test may
// override it). Standard input, output and error are all the terminal, so
// everything printed arrives in one stream, in order.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/run.h"

namespace nimbrel::testing {

struct TerminalSize {
  unsigned short rows = 24;
  unsigned short cols = 80;
};

enum class Key { Enter, Esc, CtrlC, CtrlD, Tab, Backspace, Up, Down, Right, Left };

/// The bytes a terminal sends for a key ("\r" for Enter, "\x1b[A" for Up, ...).
std::string KeySequence(Key key);

/// Text with ANSI escape sequences (CSI, OSC, two-byte ESC sequences) removed.
/// Carriage returns and other control characters are kept.
std::string StripAnsi(std::string_view text);

class PtyProcess {
 public:
  static PtyProcess Start(const std::string& program, const RunOptions& options, TerminalSize size = {});
  static PtyProcess StartNimbrel(const RunOptions& options, TerminalSize size = {}) {
    return Start(NimbrelBinary(), options, size);
  }

  PtyProcess(PtyProcess&& other) noexcept;
  PtyProcess& operator=(PtyProcess&&) = delete;
  PtyProcess(const PtyProcess&) = delete;
  ~PtyProcess();

  pid_t pid() const { return child_.pid(); }
  /// Types text as a user would (bytes sent as they are).
  void Type(std::string_view text);
  void Press(Key key) { Type(KeySequence(key)); }
  /// Changes the terminal size (the program gets SIGWINCH).
  void Resize(TerminalSize size);
  /// Sends a signal to the program's process group.
  void Signal(int sig);

  /// Reads output until `text` appears, in the raw bytes or with escape
  /// sequences removed. Searching starts after the previous match, so the same
  /// prompt can be awaited again after it is redrawn. False after the timeout
  /// or when the program ends without printing it.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Everything printed so far, raw.
  const std::string& Output() const { return output_; }
  /// Everything printed so far, escape sequences removed.
  std::string PlainOutput() const { return StripAnsi(output_); }

  /// Waits for the end (killing the group after the timeout) and returns the
  /// outcome; `out` holds everything printed on the terminal, `err` is empty.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  PtyProcess() = default;
  void pump(std::chrono::milliseconds slice);
  void flushInput();

  detail::Child child_;
  int master_ = -1;
  bool timedOut_ = false;
  size_t searchFrom_ = 0;  // raw offset after the last match
  std::string pendingInput_;
  std::string output_;
};

}  // namespace nimbrel::testing
