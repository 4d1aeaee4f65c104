#include "pkg/config/timefmt.h"

#include <fmt/format.h>

#include <cstdint>

namespace nimbrel::config {
namespace {

using namespace std::chrono;

// A small cursor over the text; every reader consumes only on success.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool atEnd() const { return pos == s.size(); }
  bool take(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool takeAnyOf(std::string_view set) {
    if (pos < s.size() && set.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
  // Exactly n decimal digits.
  std::optional<int> digits(size_t n) {
    if (s.size() - pos < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  }
};

std::optional<sys_days> readDate(Cursor& c) {
  auto y = c.digits(4);
  if (!y || !c.take('-')) return std::nullopt;
  auto m = c.digits(2);
  if (!m || !c.take('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// "HH:MM:SS" with an optional fraction of any length (digits past the ninth
// are read and dropped).
std::optional<nanoseconds> readClock(Cursor& c) {
  auto h = c.digits(2);
  if (!h || !c.take(':')) return std::nullopt;
  auto m = c.digits(2);
  if (!m || !c.take(':')) return std::nullopt;
  auto s = c.digits(2);
  if (!s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  nanoseconds t = hours{*h} + minutes{*m} + seconds{*s};
  if (c.take('.') || c.take(',')) {
    int64_t frac = 0;
    int n = 0;
    while (!c.atEnd() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
      if (n < 9) frac = frac * 10 + (c.s[c.pos] - '0');
      ++n;
      ++c.pos;
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) frac *= 10;
    t += nanoseconds{frac};
  }
  return t;
}

// "Z" or "+hh:mm" / "-hh:mm".
std::optional<seconds> readZone(Cursor& c) {
  if (c.takeAnyOf("Zz")) return seconds{0};
  int sign = 0;
  if (c.take('+')) sign = 1;
  else if (c.take('-')) sign = -1;
  else return std::nullopt;
  auto h = c.digits(2);
  if (!h || !c.take(':')) return std::nullopt;
  auto m = c.digits(2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  return seconds{sign * (*h * 3600 + *m * 60)};
}

// The instant, or nothing when the clock's count cannot hold it (a
// nanosecond count reaches only the years 1678 to 2262).
std::optional<ZonedTime> toZoned(sys_days day, nanoseconds clock, seconds offset) {
  const sys_seconds whole = day + floor<seconds>(clock) - offset;
  constexpr sys_seconds kFirst = ceil<seconds>(TimePoint::min()) + seconds{1};
  constexpr sys_seconds kLast = floor<seconds>(TimePoint::max()) - seconds{1};
  if (whole < kFirst || whole > kLast) return std::nullopt;
  return ZonedTime{time_point_cast<TimePoint::duration>(whole) +
                       duration_cast<TimePoint::duration>(clock - floor<seconds>(clock)),
                   offset};
}

}  // namespace

std::optional<ZonedTime> ParseRFC3339(std::string_view text) {
  Cursor c{text};
  auto day = readDate(c);
  if (!day || !c.takeAnyOf("Tt")) return std::nullopt;
  auto clock = readClock(c);
  if (!clock) return std::nullopt;
  auto zone = readZone(c);
  if (!zone || !c.atEnd()) return std::nullopt;
  return toZoned(*day, *clock, *zone);
}

std::optional<ZonedTime> ParseTime(std::string_view text) {
  Cursor c{text};
  auto day = readDate(c);
  if (!day) return std::nullopt;
  if (c.atEnd()) return toZoned(*day, nanoseconds{0}, seconds{0});
  if (!c.takeAnyOf("Tt ")) return std::nullopt;
  auto clock = readClock(c);
  if (!clock) return std::nullopt;
  seconds offset{0};
  if (!c.atEnd()) {
    auto zone = readZone(c);
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  if (!c.atEnd()) return std::nullopt;
  return toZoned(*day, *clock, offset);
}

std::string FormatRFC3339(TimePoint time, seconds utcOffset) {
  const minutes offset = duration_cast<minutes>(utcOffset);  // truncates toward zero
  // Whole seconds and the fraction apart, so that adding the offset cannot
  // overflow the clock's count at either end of its range.
  // (Dividing the count, never multiplying seconds back into nanoseconds:
  // the earliest instant's whole seconds do not fit in nanoseconds.)
  const nanoseconds since = duration_cast<nanoseconds>(time.time_since_epoch());
  sys_seconds whole{duration_cast<seconds>(since)};  // truncates toward zero
  nanoseconds fraction = since % seconds{1};         // same sign as `since`
  if (fraction < nanoseconds::zero()) {
    fraction += seconds{1};
    whole -= seconds{1};
  }
  const sys_seconds local = whole + offset;
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{nanoseconds{local - day} + fraction};

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (int64_t ns = hms.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    const int64_t total = offset.count() < 0 ? -offset.count() : offset.count();
    out += fmt::format("{}{:02d}:{:02d}", offset.count() < 0 ? '-' : '+', total / 60, total % 60);
  }
  return out;
}

std::chrono::microseconds Elapsed(TimePoint from, TimePoint to) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  return duration_cast<microseconds>(to.time_since_epoch()) - duration_cast<microseconds>(from.time_since_epoch());
}

}  // namespace nimbrel::config
