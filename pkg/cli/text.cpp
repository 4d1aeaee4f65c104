// Small text helpers of the framework: quoting as %q does, edit distance.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cctype>
#include <numeric>
#include <vector>

#include "pkg/cli/cli.h"
#include "pkg/cli/internal.h"
#include "lib/utf8/utf8.h"

namespace nimbrel::cli {

std::tm GenerationDay() {
  std::time_t now = std::time(nullptr);
  // An unset or empty variable means the current time. So does one with anything after the number:
  // `12x` stops the conversion at `x`, and the value is ignored.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    long long v = std::strtoll(epoch, &end, 10);
    if (end != nullptr && *end == '\0') now = static_cast<std::time_t>(v);
  }
  std::tm tm{};
  // Converts to UTC, not local time, so the builder's time zone can't shift the date by a day.
  gmtime_r(&now, &tm);
  return tm;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of 0x80 and above would be negative in a signed char and pass for control characters
    // in the test below.
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      // A valid UTF-8 sequence is copied whole, and i moves on by n - 1 because the loop adds the
      // last step. A byte that starts no sequence is escaped alone, so a stray 0xFF becomes
      // `\xff`.
      out.push_back(static_cast<char>(c));
    } else if (std::size_t n = utf8::SequenceLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out.push_back('"');
  return out;
}

// Levenshtein distance over bytes, ignoring ASCII case, with two rows instead of a full table.
// `Help` and `help` are 0 apart; `hepl` and `help` are 2 apart, since a swap of neighbours counts
// as two changes.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  std::iota(prev.begin(), prev.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. If `a` is empty the loop never ran, and the
  // starting row gives the length of `b`.
  return prev[b.size()];
}

}  // namespace nimbrel::cli
