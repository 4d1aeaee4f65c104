#include "pkg/richstreamer/streamer.h"

#include "pkg/richstreamer/payload.h"
#include "pkg/richstreamer/text.h"

namespace nimbrel::richstreamer {

const tui::Style simpleTitleStyle{.bold = true, .fg = tui::Color::Palette(6)};
const tui::Style simpleErrorStyle{.fg = tui::Color::Palette(1)};
const tui::Style simpleSuccessStyle{.fg = tui::Color::Palette(2)};
const tui::Style simpleInfoStyle{.fg = tui::Color::Palette(4)};

void OstreamWriter::Write(std::string_view bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out_.flush();
}

std::string StatefulStreamer::styled(const tui::Style& style, std::string_view text) const {
  std::string expanded;
  expanded.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      expanded += "    ";
    } else {
      expanded += c;
    }
  }
  return style.Render(expanded, color_);
}

void StatefulStreamer::ProcessLine(std::string_view line) {
  if (!simpleContainsRichPayload(line)) {
    if (TrimSpace(line).empty()) return;
    if (hasProgressLine_) {
      writer_.Write("\r");  // the log line overwrites the status line, which ends here
      hasProgressLine_ = false;
      lastProgressChar_.clear();
    }
    displayLine(line);
    return;
  }
  auto parsed = parseRichPayloadASCII(line);
  if (!parsed) return;
  std::string symbol(richTagSymbol(parsed->kindName));
  std::string text = symbol + " " + styled(simpleTitleStyle, parsed->message);
  if (hasProgressLine_ && isProgressChar(lastProgressChar_) && isProgressChar(symbol)) {
    writer_.Write("\r" + text + "\x1b[K");
    lastProgressChar_ = symbol;
    return;
  }
  if (hasProgressLine_) writer_.Write("\n");
  writer_.Write(text);
  if (isProgressChar(symbol)) {
    hasProgressLine_ = true;
    lastProgressChar_ = symbol;
  } else {
    writer_.Write("\n");
    hasProgressLine_ = false;
    lastProgressChar_.clear();
  }
}

void StatefulStreamer::Finish() {
  if (!hasProgressLine_) return;
  writer_.Write("\n");
  hasProgressLine_ = false;
  lastProgressChar_.clear();
}

void StatefulStreamer::displayLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  std::string lower = ToLowerASCII(line);
  std::string out;
  if (Contains(lower, "error") || Contains(lower, "failed") || Contains(lower, "exception")) {
    out = styled(simpleErrorStyle, "! " + std::string(t));
  } else if (t.starts_with("\u2713")) {
    out = styled(simpleSuccessStyle, t);
  } else if (t.starts_with("INFO:")) {
    out = styled(simpleInfoStyle, "I " + std::string(t.substr(5)));
  } else if (t.starts_with("WARNING:") || t.starts_with("WARN:")) {
    out = styled(tui::Style{.fg = tui::Color::Palette(3)}, "W " + std::string(t));
  } else {
    out = std::string(t);
  }
  out += "\n";
  writer_.Write(out);
}

}  // namespace nimbrel::richstreamer
