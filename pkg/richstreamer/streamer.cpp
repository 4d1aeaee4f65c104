/*
 * Turns each stream line into terminal text that gathers in out_ and reaches the writer only at
 * Flush or Finish. ProcessLine splits the work: payload lines with a progress symbol leave a line
 * open without its line feed, and log lines go to displayLine, which picks prefix and style.
 * hasProgressLine_ and lastProgressChar_ carry the open line from one call to the next, so lines
 * must come in stream order, with Finish last to end a line still open.
 */
#include "pkg/richstreamer/streamer.h"

#include "pkg/richstreamer/overprint.h"
#include "pkg/richstreamer/payload.h"
#include "pkg/richstreamer/text.h"

namespace nimbrel::richstreamer {
namespace {

const tui::Style kWarningStyle{.fg = tui::Color::Palette(3)};

// Appends `text` with each tab as four spaces.
void appendExpanded(std::string& out, std::string_view text) {
  std::size_t tab;
  // Each tab becomes exactly four spaces wherever it stands, with no alignment to tab stops.
  while ((tab = text.find('\t')) != std::string_view::npos) {
    out.append(text.substr(0, tab));
    out.append("    ");
    text.remove_prefix(tab + 1);
  }
  out.append(text);
}

}  // namespace

const tui::Style simpleTitleStyle{.bold = true, .fg = tui::Color::Palette(6)};
const tui::Style simpleErrorStyle{.fg = tui::Color::Palette(1)};
const tui::Style simpleSuccessStyle{.fg = tui::Color::Palette(2)};
const tui::Style simpleInfoStyle{.fg = tui::Color::Palette(4)};

void OstreamWriter::Write(std::string_view bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out_.flush();
}

void StatefulStreamer::appendStyled(const tui::Style& style, std::string_view prefix, std::string_view text) {
  if (!options_.color) {
    appendExpanded(out_, prefix);
    appendExpanded(out_, text);
    return;
  }
  std::string plain;
  appendExpanded(plain, prefix);
  appendExpanded(plain, text);
  out_.append(style.Render(plain, true));
}

void StatefulStreamer::closeProgress() {
  hasProgressLine_ = false;
  lastProgressChar_.clear();
}

void StatefulStreamer::ProcessLine(std::string_view line) {
  if (!simpleContainsRichPayload(line)) {
    if (options_.overprint && line.find('\r') != std::string_view::npos) {
      const std::size_t tag = SourceTagLength(line);
      overprinted_.assign(line.substr(0, tag));
      overprinted_ += Overprint(line.substr(tag));
      // line now views overprinted_, so that buffer must stay untouched until displayLine returns.
      line = overprinted_;
    }
    // Blank lines are dropped before the open status line is touched, so they do not end it.
    if (TrimSpace(line).empty()) return;
    if (hasProgressLine_) {
      // The log line overwrites the status line, which ends here.
      out_.append(options_.eraseReplacedLine ? "\r\x1b[K" : "\r");
      closeProgress();
    }
    displayLine(line);
    return;
  }
  auto parsed = parseRichPayloadASCII(line);
  if (!parsed) return;
  std::string_view symbol = richTagSymbol(parsed->kindName);
  // Rewriting in place needs a progress symbol on both sides. The erase follows the new text, so a
  // shorter message leaves no tail of the old one.
  if (hasProgressLine_ && isProgressChar(lastProgressChar_) && isProgressChar(symbol)) {
    out_.append("\r");
    out_.append(symbol);
    out_.append(" ");
    appendStyled(simpleTitleStyle, {}, parsed->message);
    out_.append("\x1b[K");
    lastProgressChar_ = symbol;
    return;
  }
  // Here a result symbol follows an open line: the line feed keeps the last status visible above
  // it.
  if (hasProgressLine_) out_.append("\n");
  out_.append(symbol);
  out_.append(" ");
  appendStyled(simpleTitleStyle, {}, parsed->message);
  if (isProgressChar(symbol)) {
    hasProgressLine_ = true;
    lastProgressChar_ = symbol;
  } else {
    out_.append("\n");
    closeProgress();
  }
}

void StatefulStreamer::Flush() {
  if (out_.empty()) return;
  writer_.Write(out_);
  out_.clear();
}

void StatefulStreamer::Finish() {
  if (hasProgressLine_) {
    out_.append("\n");
    closeProgress();
  }
  Flush();
}

void StatefulStreamer::displayLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  lower_.assign(line);
  for (char& c : lower_)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The error words are tested first and anywhere in the line, so "INFO: 2 failed" is shown as "!
  // INFO: 2 failed".
  if (Contains(lower_, "error") || Contains(lower_, "failed") || Contains(lower_, "exception")) {
    appendStyled(simpleErrorStyle, "! ", t);
  } else if (t.starts_with("\u2713")) {
    appendStyled(simpleSuccessStyle, {}, t);
  } else if (t.starts_with("INFO:")) {
    appendStyled(simpleInfoStyle, "I ", t.substr(5));
  } else if (t.starts_with("WARNING:") || t.starts_with("WARN:")) {
    appendStyled(kWarningStyle, "W ", t);
  } else {
    out_.append(t);
  }
  out_.append("\n");
}

}  // namespace nimbrel::richstreamer
