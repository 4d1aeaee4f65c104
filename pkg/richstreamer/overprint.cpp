#include "pkg/richstreamer/overprint.h"

#include <algorithm>
#include <vector>

#include "lib/utf8/utf8.h"
#include "pkg/tui/utf8.h"

namespace nimbrel::richstreamer {
namespace {

constexpr char kEsc = '\x1b';
constexpr int kTabStop = 8;

// One column of the line. A wide character takes its column and the next,
// which holds a cell of width 0 and no glyph of its own.
struct Cell {
  std::string text;  // escape sequences written before the glyph, the glyph, its combining marks
  int width = 1;
};

// Length of the escape sequence at s[i] (s[i] is ESC): a CSI up to its final
// byte, a string sequence (OSC, DCS, SOS, PM, APC) up to BEL or ST or the next
// other control character, else ESC and one byte. Cut short by the line's end
// and by a control character, so a carriage return is never swallowed.
std::size_t escapeLength(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j >= s.size()) return 1;
  const char kind = s[j++];
  if (kind == '[') {
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) <= 0x3F)
      ++j;
    if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E)
      ++j;
    return j - i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c == 0x07) return j + 1 - i;
      if (c == 0x1b) return (j + 1 < s.size() && s[j + 1] == '\\' ? j + 2 : j) - i;
      if (c < 0x20) return j - i;
      ++j;
    }
    return j - i;
  }
  // ESC and a control character: the control character acts on its own.
  return static_cast<unsigned char>(kind) < 0x20 ? 1 : 2;
}

class LineModel {
 public:
  std::string Run(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const char c = s[i];
      if (c == '\r') {
        endPart();
        cursor_ = 0;
        ++i;
      } else if (c == '\t') {
        cursor_ = (cursor_ / kTabStop + 1) * kTabStop;
        ++i;
      } else if (c == '\b') {
        if (cursor_ > 0) --cursor_;
        ++i;
      } else if (c == kEsc) {
        const std::size_t n = escapeLength(s, i);
        escape(s.substr(i, n));
        i += n;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        pending_ += c;
        ++i;
      } else {
        character(s, i);
      }
    }
    endPart();
    std::string out;
    for (const Cell& cell : cells_) out += cell.text;
    out += trailer_;
    return out;
  }

 private:
  void character(std::string_view s, std::size_t& i) {
    const std::size_t at = i;
    bool valid = false;
    const char32_t cp = utf8::Next(s, i, valid);
    const std::string_view bytes = s.substr(at, i - at);
    if (valid && cp >= 0x80 && cp <= 0x9F) {  // C1 controls take no column
      pending_ += bytes;
      return;
    }
    const int width = valid ? tui::RuneWidth(cp) : 1;
    if (width == 0) {
      // A combining mark belongs to the character before it.
      if (cursor_ > 0 && cursor_ <= cells_.size()) {
        cells_[cursor_ - 1].text += pending_;
        cells_[cursor_ - 1].text += bytes;
        pending_.clear();
      } else {
        pending_ += bytes;
      }
      return;
    }
    put(bytes, width);
  }

  void put(std::string_view glyph, int width) {
    const std::size_t end = cursor_ + static_cast<std::size_t>(width);
    for (std::size_t k = cursor_; k < end && k < cells_.size(); ++k) splitWide(k);
    while (cells_.size() < end) cells_.push_back(blank());
    cells_[cursor_].text = std::move(pending_);
    cells_[cursor_].text += glyph;
    cells_[cursor_].width = width;
    pending_.clear();
    if (width == 2) cells_[cursor_ + 1] = Cell{"", 0};
    cursor_ = end;
  }

  // Column k is about to change: a wide character standing half on it loses
  // its other half too, as on a terminal.
  void splitWide(std::size_t k) {
    if (cells_[k].width == 0 && k > 0) cells_[k - 1] = blank();
    if (cells_[k].width == 2 && k + 1 < cells_.size()) cells_[k + 1] = blank();
  }

  void escape(std::string_view seq) {
    if (seq.size() >= 3 && seq[1] == '[' && seq.back() == 'K') {
      const std::string_view param = seq.substr(2, seq.size() - 3);
      if (param.empty() || param == "0") {
        eraseFrom(cursor_);
        return;
      }
      if (param == "1" || param == "2") {
        // Blank up to the cursor; for 2 the rest of the line as well.
        const std::size_t upto = std::min(cursor_ + (param == "1" ? 1 : 0), cells_.size());
        if (upto > 0) splitWide(upto - 1);
        for (std::size_t k = 0; k < upto; ++k) cells_[k] = blank();
        if (param == "2") eraseFrom(cursor_);
        return;
      }
    }
    pending_ += seq;
  }

  void eraseFrom(std::size_t column) {
    if (column >= cells_.size()) return;
    splitWide(column);
    cells_.resize(column);
  }

  // A part ends: what it wrote after its last character goes before the
  // column where it stopped, or after the line when it stopped at its end.
  void endPart() {
    if (pending_.empty()) return;
    if (cursor_ < cells_.size()) {
      cells_[cursor_].text.insert(0, pending_);
    } else {
      trailer_ += pending_;
    }
    pending_.clear();
  }

  static Cell blank() { return Cell{" ", 1}; }

  std::vector<Cell> cells_;
  std::size_t cursor_ = 0;
  std::string pending_;  // zero-width text waiting for the next character
  std::string trailer_;  // zero-width text after the last column
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of "Job <digits>: " at the start of s, else 0.
std::size_t jobTag(std::string_view s) {
  constexpr std::string_view kJob = "Job ";
  if (!s.starts_with(kJob)) return 0;
  std::size_t i = kJob.size();
  const std::size_t digits = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == digits || s.substr(i, 2) != ": ") return 0;
  return i + 2;
}

// Length of "(<name>, pid=<digits>) " at the start of s, else 0.
std::size_t taskTag(std::string_view s) {
  constexpr std::size_t kMaxName = 64;
  constexpr std::string_view kPid = ", pid=";
  if (!s.starts_with('(')) return 0;
  const std::size_t pid = s.find(kPid);
  if (pid == std::string_view::npos || pid > kMaxName + 1) return 0;
  const std::string_view name = s.substr(1, pid - 1);
  if (name.find_first_of("()\r") != std::string_view::npos) return 0;
  std::size_t i = pid + kPid.size();
  const std::size_t digits = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == digits || s.substr(i, 2) != ") ") return 0;
  return i + 2;
}

}  // namespace

std::string Overprint(std::string_view line) { return LineModel().Run(line); }

std::size_t SourceTagLength(std::string_view line) {
  std::size_t n = jobTag(line);
  return n + taskTag(line.substr(n));
}

}  // namespace nimbrel::richstreamer
