#include "pkg/config/timefmt.h"

#include <fmt/format.h>

#include <cstdint>

#include "lib/timetext/timetext.h"

namespace nimbrel::config {
namespace {

using namespace std::chrono;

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
  auto f = timetext::Read(text, {.separators = "Tt", .zoneRequired = true, .lowerCaseZ = true});
  if (!f) return std::nullopt;
  return toZoned(f->day, f->clock, *f->offset);
}

std::optional<ZonedTime> ParseTime(std::string_view text) {
  auto f = timetext::Read(text, {.separators = "Tt ", .dateAlone = true, .lowerCaseZ = true});
  if (!f) return std::nullopt;
  return toZoned(f->day, f->clock, f->offset.value_or(seconds{0}));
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
