#pragma once
// A small model of what a terminal shows after a stream of output: printable
// text, carriage return, line feed, backspace, erase to the end of the line
// (ESC [ K, ESC [ 0 K) and of the whole line (ESC [ 2 K); other escape
// sequences (colours, cursor visibility) change nothing on the model. Each
// code point takes one column; lines wider than the terminal wrap.
//
// It records "fragments": old characters left standing at the end of a line
// that was rewritten after a carriage return without being erased, as when
// "✓ Instance is up." is written over "| Launching on aws" with a bare "\r".

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::testing {

class Screen {
 public:
  explicit Screen(int columns = 200) : columns_(columns) {}

  void Feed(std::string_view bytes);

  /// Every line printed so far (the scrollback included), trailing blanks removed.
  std::vector<std::string> Lines() const;
  /// Lines that, when the cursor left them, still showed characters
  /// written before their last carriage return beyond what was written after it.
  const std::vector<std::string>& Fragments() const { return fragments_; }

 private:
  struct Cell {
    std::string glyph = " ";
    bool stale = false;  // written before the line's last carriage return
  };
  void put(std::string glyph);
  void lineFeed();
  void checkLine();
  std::vector<Cell>& line();

  int columns_;
  std::vector<std::vector<Cell>> lines_{1};
  std::size_t row_ = 0;
  int col_ = 0;
  bool returned_ = false;  // a carriage return came, nothing written since
  std::string pending_;  // an escape sequence or a code point cut by a chunk boundary
  std::vector<std::string> fragments_;
};

}  // namespace nimbrel::testing
