#pragma once
// Renders the stream's lines: payload lines as one status line rewritten in
// place, log lines prefixed and coloured by severity.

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

class StatefulStreamer {
 public:
  /// `color` turns SGR sequences on; styled text has its tabs expanded either way.
  StatefulStreamer(Writer& writer, bool color) : writer_(writer), color_(color) {}

  /// Renders one line (without its line feed).
  void ProcessLine(std::string_view line);
  /// Closes an open progress line with a line feed.
  void Finish();

  bool HasProgressLine() const { return hasProgressLine_; }

 private:
  void displayLine(std::string_view line);
  std::string styled(const tui::Style& style, std::string_view text) const;

  Writer& writer_;
  bool color_;
  std::string lastProgressChar_;  // symbol of the open progress line
  bool hasProgressLine_ = false;  // a payload line was written without its line feed
};

}  // namespace nimbrel::richstreamer
