/*
 * Turns a stream of terminal output into rows of cells. Feed splits the bytes into escape
 * sequences, control characters and code points, and keeps an unfinished tail for its next call.
 * put stores each code point at the cursor, wrapping first when the row is full. lineFeed is where
 * a row is judged: checkLine records it if old text still shows, so the row the cursor is on has
 * not been checked yet.
 */
#include "tests/support/screen.h"

namespace nimbrel::testing {

std::vector<Screen::Cell>& Screen::line() { return lines_[row_]; }

void Screen::put(std::string glyph) {
  // Marking waits for the first glyph, so "\r\n" makes nothing stale and text erased after the
  // return is already gone.
  if (returned_) {
    // Text after a carriage return: what the line showed before is now old.
    for (Cell& c : line()) c.stale = true;
    returned_ = false;
  }
  if (col_ >= columns_) {
    lineFeed();
    col_ = 0;
  }
  auto& l = line();
  if (static_cast<int>(l.size()) <= col_) l.resize(static_cast<std::size_t>(col_) + 1);
  l[static_cast<std::size_t>(col_)] = Cell{std::move(glyph), false};
  ++col_;
}

void Screen::checkLine() {
  const auto& l = line();
  bool stale = false;
  std::string text;
  for (const Cell& c : l) {
    text += c.glyph;
    if (c.stale && c.glyph != " ") stale = true;
  }
  if (stale) fragments_.push_back(text);
}

void Screen::lineFeed() {
  checkLine();
  for (Cell& c : line()) c.stale = false;
  ++row_;
  if (row_ >= lines_.size()) lines_.emplace_back();
}

void Screen::Feed(std::string_view bytes) {
  std::string data = pending_ + std::string(bytes);
  pending_.clear();
  std::size_t i = 0;
  while (i < data.size()) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == 0x1b) {
      if (i + 1 >= data.size()) {
        pending_ = data.substr(i);
        return;
      }
      if (data[i + 1] == '[') {
        // Parameters end at the first byte from 0x40 to 0x7e: for ESC [ 2 K, j stops at the K and
        // params is "2".
        std::size_t j = i + 2;
        while (j < data.size() && !(data[j] >= 0x40 && data[j] <= 0x7e)) ++j;
        if (j >= data.size()) {
          pending_ = data.substr(i);
          return;
        }
        std::string params = data.substr(i + 2, j - i - 2);
        if (data[j] == 'K') {
          auto& l = line();
          if (params.empty() || params == "0") {
            if (static_cast<int>(l.size()) > col_) l.resize(static_cast<std::size_t>(col_));
          } else if (params == "2") {
            // col_ stays where it is; a later put pads the row with blanks up to it.
            l.clear();
          }
        }
        i = j + 1;
      } else if (data[i + 1] == ']') {
        // An operating system command runs to BEL or ESC backslash.
        std::size_t end = data.find_first_of("\a\x1b", i + 2);
        if (end == std::string::npos) {
          pending_ = data.substr(i);
          return;
        }
        i = end + (data[end] == '\a' ? 1 : 2);
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '\r') {
      returned_ = true;
      col_ = 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      returned_ = false;
      lineFeed();
      col_ = 0;  // the terminal's output processing turns "\n" into "\r\n"
      ++i;
      continue;
    }
    if (c == '\b') {
      if (col_ > 0) --col_;
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    // The lead byte gives the length: 0xe2 >> 4 is 0xe, so ✓ (e2 9c 93) is cut as three bytes. A
    // stray continuation byte counts as one.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + len > data.size()) {
      pending_ = data.substr(i);
      return;
    }
    put(data.substr(i, len));
    i += len;
  }
}

std::vector<std::string> Screen::Lines() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    std::string text;
    for (const Cell& c : l) text += c.glyph;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(text);
  }
  return out;
}

}  // namespace nimbrel::testing
