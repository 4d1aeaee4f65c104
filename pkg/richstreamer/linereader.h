#pragma once
// Splits a byte stream that arrives in chunks into lines: separated by line
// feeds, a carriage return just before a line feed dropped, a last line
// without a line feed still counted. A line longer than kMaxLineBytes is
// handed over in pieces of at most that size (cut where no UTF-8 character is
// split, when the text allows it), so a long JSON dump or a progress bar that
// never ends its line neither ends the stream nor grows memory.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::richstreamer {

class LineReader {
 public:
  /// Longest line handed over whole, line feed excluded (a carriage return before it counts).
  static constexpr std::size_t kMaxLineBytes = 65535;
  using LineFn = std::function<void(std::string_view line)>;

  /// Calls `onLine` for every line (or piece of a long line) the chunk completes.
  void Feed(std::string_view chunk, const LineFn& onLine);
  /// End of input: hands over an unterminated last line.
  void Finish(const LineFn& onLine);

  /// Bytes of an unfinished line held back; never more than kMaxLineBytes.
  std::size_t Pending() const { return pending_.size(); }

 private:
  void emitPieces(std::string_view& part, const LineFn& onLine);
  static std::string_view dropCR(std::string_view line);

  std::string pending_;
};

}  // namespace nimbrel::richstreamer
