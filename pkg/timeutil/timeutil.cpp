#include "pkg/timeutil/timeutil.h"

#include <fmt/format.h>

#include "pkg/logger/logger.h"

namespace nimbrel::timeutil {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool digits(int count, int& value) {
    if (s_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    value = 0;
    for (int k = 0; k < count; ++k) {
      char c = s_[pos_ + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  // Microseconds of a fraction whose digits start here (at least one).
  bool fraction(long long& micros) {
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
    micros = 0;
    int used = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (used < 6) {
        micros = micros * 10 + (s_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    for (; used < 6; ++used) micros *= 10;
    return true;
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Result<TimePoint> fail(std::string_view text, std::string_view why) {
  return Fail(fmt::format("parsing time \"{}\": {}", text, why));
}

}  // namespace

Result<TimePoint> ParseTimestamp(std::string_view text) {
  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!(r.digits(4, year) && r.take('-') && r.digits(2, month) && r.take('-') && r.digits(2, day)))
    return fail(text, "expected a date written YYYY-MM-DD");
  bool spaced = r.take(' ');
  if (!spaced && !r.take('T')) return fail(text, "expected 'T' or a blank between date and time");
  if (!(r.digits(2, hour) && r.take(':') && r.digits(2, minute) && r.take(':') && r.digits(2, second)))
    return fail(text, "expected a time written HH:MM:SS");
  long long micros = 0;
  if ((r.peek('.') || r.peek(',')) && (r.take('.') || r.take(','))) {
    if (!r.fraction(micros)) return fail(text, "expected digits after the decimal point");
  }
  int offsetSeconds = 0;
  if (!spaced && !r.done()) {
    if (r.take('Z')) {
      // UTC
    } else if (r.peek('+') || r.peek('-')) {
      int sign = r.take('+') ? 1 : (r.take('-'), -1);
      int oh = 0, om = 0;
      if (!(r.digits(2, oh) && r.take(':') && r.digits(2, om)))
        return fail(text, "expected a zone written Z or ±HH:MM");
      if (oh > 23 || om > 59) return fail(text, "time zone offset out of range");
      offsetSeconds = sign * (oh * 3600 + om * 60);
    }
  }
  if (!r.done()) return fail(text, fmt::format("extra text \"{}\"", r.rest()));

  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  if (month < 1 || month > 12) return fail(text, "month out of range");
  if (!date.ok()) return fail(text, "day out of range");
  if (hour > 23) return fail(text, "hour out of range");
  if (minute > 59) return fail(text, "minute out of range");
  if (second > 59) return fail(text, "second out of range");
  TimePoint t = std::chrono::sys_days{date} + std::chrono::hours{hour} + minutes{minute} +
                std::chrono::seconds{second} + microseconds{micros} - std::chrono::seconds{offsetSeconds};
  return t;
}

std::string CalculateDuration(const nlohmann::json& startVal, const nlohmann::json& endVal, logger::Logger& log) {
  return CalculateDuration(startVal, endVal, std::chrono::floor<microseconds>(Clock::now()), log);
}

std::string CalculateDuration(const nlohmann::json& startVal, const nlohmann::json& endVal, TimePoint now,
                              logger::Logger& log) {
  if (!startVal.is_string()) {
    log.Debug(fmt::format("Unexpected type for start timestamp: {}", startVal.type_name()));
    return "N/A";
  }
  const std::string& startText = startVal.get_ref<const std::string&>();
  if (startText.empty()) return "N/A";
  Result<TimePoint> start = ParseTimestamp(startText);
  if (!start) {
    log.Debug(fmt::format("Could not parse start timestamp '{}': {}", startText, start.error()));
    return "N/A";
  }

  TimePoint end = now;
  if (endVal.is_string()) {
    const std::string& endText = endVal.get_ref<const std::string&>();
    if (!endText.empty() && endText != "null") {
      if (Result<TimePoint> parsed = ParseTimestamp(endText)) {
        end = *parsed;
      } else {
        log.Debug(fmt::format("Could not parse end timestamp '{}': {}", endText, parsed.error()));
      }
    }
  }
  if (end < *start) return "N/A";

  long long m = std::chrono::duration_cast<minutes>(end - *start).count();
  if (m < 60) return fmt::format("{}m", m);
  long long h = m / 60;
  if (h < 24) return fmt::format("{}h {}m", h, m - 60 * h);
  long long d = h / 24;
  return fmt::format("{}d {}h {}m", d, h - 24 * d, m - 60 * h);
}

}  // namespace nimbrel::timeutil
