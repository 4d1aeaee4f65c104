/*
 * Converts between Unix time and UTC text. Parsing reads fields at fixed positions through digits
 * and lets civilSeconds check their ranges and do the calendar arithmetic. ParseDate returns whole
 * seconds, while ParseTime, FormatTime and NowMicros work in microseconds.
 */
#include "tools/ncp-emulator/clock.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace nimbrel::emulator {

namespace {

// Checks the bounds itself, so callers may pass positions past the end. On failure, out may hold a
// partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<int64_t> civilSeconds(int y, int mo, int d, int h, int mi, int s) {
  // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

int64_t NowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatTime(int64_t micros) {
  time_t secs = static_cast<time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The fraction is padded to six digits: 1500000 gives "1970-01-01T00:00:01.500000Z".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

std::optional<int64_t> ParseDate(std::string_view t) {
  int y, mo, d;
  if (t.size() != 10 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d)) {
    return std::nullopt;
  }
  return civilSeconds(y, mo, d, 0, 0, 0);
}

std::optional<int64_t> ParseTime(std::string_view t) {
  int y, mo, d, h, mi, s;
  // Nineteen characters reach through the seconds, so the fixed indexes below stay in range.
  if (t.size() < 19 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) ||
      t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s)) {
    return std::nullopt;
  }
  auto base = civilSeconds(y, mo, d, h, mi, s);
  if (!base) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    // The first digit is worth 100000 microseconds: ".25" gives 200000 + 50000. After six digits
    // the scale is 0, so further ones are read but add nothing.
    int64_t scale = 100000;
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      frac += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om)) {
      return std::nullopt;
    }
    // East of UTC is positive and is subtracted at the end: 12:00:00+02:00 has offset 7200 and
    // means 10:00:00Z.
    offset = (t[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    // A time without a zone is refused rather than taken as UTC.
    return std::nullopt;
  }
  // Refuses anything left after the zone.
  if (i != t.size()) return std::nullopt;
  return (*base - offset) * 1000000 + frac;
}

}  // namespace nimbrel::emulator
