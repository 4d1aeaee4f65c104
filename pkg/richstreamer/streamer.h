#pragma once
// Renders the stream's lines: payload lines as one status line rewritten in
// place, log lines prefixed and coloured by severity.
//
// Rendered text collects in the streamer and goes to its writer in one piece
// at Flush() (and Finish()): the live stream flushes once per chunk of the
// body, so lines that arrive together are written together instead of one
// write per line.

#include <ostream>
#include <string>
#include <string_view>

#include "pkg/tui/style.h"

namespace nimbrel::richstreamer {

/// Where rendered text goes: standard output, or the live display.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
};

/// Writes straight to a stream, flushing every write so text shows as it comes.
class OstreamWriter final : public Writer {
 public:
  explicit OstreamWriter(std::ostream& out) : out_(out) {}
  void Write(std::string_view bytes) override;

 private:
  std::ostream& out_;
};

/// Payload messages: bold cyan.
extern const tui::Style simpleTitleStyle;
/// Log lines that mention an error, a failure or an exception: red.
extern const tui::Style simpleErrorStyle;
/// Log lines starting with a check mark: green.
extern const tui::Style simpleSuccessStyle;
/// Log lines starting with "INFO:": blue.
extern const tui::Style simpleInfoStyle;

struct StreamerOptions {
  /// SGR sequences on; styled text has its tabs expanded either way.
  bool color = false;
  /// When a log line replaces an open status line, erase the rest of the old
  /// text ("\r" ESC "[K" instead of a bare "\r"). On a live screen a shorter
  /// line would otherwise leave the tail of the status line behind it; the
  /// plain rendering keeps the bare "\r".
  bool eraseReplacedLine = false;
  /// Show a log line holding carriage returns as a terminal would have shown
  /// it on its own (see Overprint), after the tags the platform put before
  /// the job's text, so that a progress bar's last state follows the prefix
  /// instead of overwriting it. The plain rendering writes the line as it is.
  bool overprint = false;
};

class StatefulStreamer {
 public:
  StatefulStreamer(Writer& writer, StreamerOptions options) : writer_(writer), options_(options) {}
  StatefulStreamer(Writer& writer, bool color) : StatefulStreamer(writer, StreamerOptions{.color = color}) {}

  /// Renders one line (without its line feed).
  void ProcessLine(std::string_view line);
  /// Hands what was rendered so far to the writer.
  void Flush();
  /// Closes an open progress line with a line feed, and flushes.
  void Finish();

  bool HasProgressLine() const { return hasProgressLine_; }

 private:
  void displayLine(std::string_view line);
  void appendStyled(const tui::Style& style, std::string_view prefix, std::string_view text);
  void closeProgress();

  Writer& writer_;
  StreamerOptions options_;
  std::string out_;               // rendered, not yet written
  std::string lower_;             // scratch: the line in lower case
  std::string overprinted_;       // scratch: the line with its carriage returns worked out
  std::string lastProgressChar_;  // symbol of the open progress line
  bool hasProgressLine_ = false;  // a payload line was written without its line feed
};

}  // namespace nimbrel::richstreamer
