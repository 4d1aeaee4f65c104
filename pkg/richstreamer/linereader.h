#pragma once
// Splits a byte stream that arrives in chunks into lines: separated by line
// feeds, a carriage return just before a line feed dropped, a last line
// without a line feed still counted. A line longer than kMaxLineBytes is a
// read error that ends the stream.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::richstreamer {

class LineReader {
 public:
  /// Longest line accepted, line feed excluded (a carriage return before it counts).
  static constexpr std::size_t kMaxLineBytes = 65535;
  using LineFn = std::function<void(std::string_view line)>;

  /// Calls `onLine` for every line the chunk completes. False once a line
  /// was too long; later input is ignored then.
  bool Feed(std::string_view chunk, const LineFn& onLine);
  /// End of input: hands over an unterminated last line. False on error.
  bool Finish(const LineFn& onLine);

  /// The read error, empty when none.
  const std::string& Error() const { return error_; }

 private:
  bool tooLong();
  static std::string_view dropCR(std::string_view line);

  std::string pending_;
  std::string error_;
};

}  // namespace nimbrel::richstreamer
