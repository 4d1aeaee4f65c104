/*
 * Reads a date-time strictly from left to right. A small cursor class walks the text, and a step
 * that does not match leaves the position where it was, so Read can chain steps with && and try
 * alternatives in turn. Read settles the written shape first and checks the date and clock ranges
 * last, so malformed text is reported as malformed even when its month is also wrong.
 */
#include "lib/timetext/timetext.h"

#include <fmt/format.h>

#include <cstdint>

namespace nimbrel::timetext {
namespace {

using namespace std::chrono;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool peekAny(std::string_view set) const { return pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos; }
  bool take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Takes one of `set`, returning it; 0 when the next character is none of them.
  char takeAny(std::string_view set) {
    if (!peekAny(set)) return 0;
    return s_[pos_++];
  }
  // Exactly `count` decimal digits.
  bool digits(int count, int& value) {
    // pos_ never passes the end, so the subtraction cannot wrap. A failure further down may leave
    // `value` half built, but pos_ has not moved.
    if (s_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    value = 0;
    for (int k = 0; k < count; ++k) {
      const char c = s_[pos_ + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  // Nanoseconds of a fraction whose digits start here (at least one).
  bool fraction(std::int64_t& nanos) {
    if (!peekAny("0123456789")) return false;
    nanos = 0;
    int used = 0;
    while (peekAny("0123456789")) {
      if (used < 9) {
        nanos = nanos * 10 + (s_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, and seven more
    // multiplications make 250000000.
    for (; used < 9; ++used) nanos *= 10;
    return true;
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Fields> Read(std::string_view text, const Grammar& grammar) {
  Reader r(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!(r.digits(4, y) && r.take('-') && r.digits(2, mo) && r.take('-') && r.digits(2, d)))
    return Fail("expected a date written YYYY-MM-DD");
  // Holds unchecked numbers for now; ok() must pass before the conversion to sys_days.
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (grammar.dateAlone && r.done()) {
    if (mo < 1 || mo > 12) return Fail("month out of range");
    if (!date.ok()) return Fail("day out of range");
    return Fields{sys_days{date}, nanoseconds{0}, std::nullopt};
  }
  const char separator = r.takeAny(grammar.separators);
  if (separator == 0) return Fail("expected 'T' or a blank between date and time");
  if (!(r.digits(2, h) && r.take(':') && r.digits(2, mi) && r.take(':') && r.digits(2, s)))
    return Fail("expected a time written HH:MM:SS");
  std::int64_t nanos = 0;
  if (r.take('.') || r.take(',')) {
    if (!r.fraction(nanos)) return Fail("expected digits after the decimal point");
  }
  std::optional<seconds> offset;
  // Where the grammar forbids a zone after a space, it stays unread here and is refused below as
  // extra text.
  if (!r.done() && (separator != ' ' || grammar.zoneAfterSpace)) {
    if (r.take('Z') || (grammar.lowerCaseZ && r.take('z'))) {
      offset = seconds{0};
    } else if (const char sign = r.takeAny("+-"); sign != 0) {
      int oh = 0, om = 0;
      if (!(r.digits(2, oh) && r.take(':') && r.digits(2, om))) return Fail("expected a zone written Z or ±HH:MM");
      if (oh > 23 || om > 59) return Fail("time zone offset out of range");
      // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800
      // seconds.
      offset = seconds{(sign == '+' ? 1 : -1) * (oh * 3600 + om * 60)};
    }
  }
  if (!r.done()) return Fail(fmt::format("extra text \"{}\"", r.rest()));
  if (!offset && grammar.zoneRequired) return Fail("expected a zone written Z or ±HH:MM");
  // Tested apart from date.ok() so that a failure there can only mean the day, as in 2023-02-29.
  if (mo < 1 || mo > 12) return Fail("month out of range");
  if (!date.ok()) return Fail("day out of range");
  if (h > 23) return Fail("hour out of range");
  if (mi > 59) return Fail("minute out of range");
  if (s > 59) return Fail("second out of range");
  // Day and clock stay as written; the offset is handed back beside them, not applied.
  return Fields{sys_days{date}, hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos}, offset};
}

}  // namespace nimbrel::timetext
