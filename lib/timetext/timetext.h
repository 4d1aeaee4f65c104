#pragma once
// Reading date-times written "YYYY-MM-DD", a separator, "HH:MM:SS", an
// optional fraction and an optional zone: the one reader behind every
// time-stamp parser of the program. Each caller states the grammar it takes
// (which separators, whether the zone is required, whether lower-case "t" and
// "z" count) and turns the fields into its own clock; the reader checks every
// field's range and says what was wrong.

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::timetext {

struct Grammar {
  /// Characters that may stand between date and time ("T", "Tt", "T ", ...).
  std::string_view separators = "T";
  /// A date alone ("2024-01-01") is midnight UTC.
  bool dateAlone = false;
  /// The zone ("Z" or "+hh:mm"/"-hh:mm") must be written.
  bool zoneRequired = false;
  /// A zone may follow a time written after a space; otherwise text after a
  /// space-separated time is refused.
  bool zoneAfterSpace = true;
  /// "z" stands for "Z" as well.
  bool lowerCaseZ = false;
};

/// What a date-time text says.
struct Fields {
  std::chrono::sys_days day;
  /// Time of day, with the fraction to the nanosecond (digits past the ninth
  /// are read and dropped).
  std::chrono::nanoseconds clock{0};
  /// The written offset from UTC; unset when no zone was written.
  std::optional<std::chrono::seconds> offset;
};

/// Reads `text` whole by `grammar`. Years 0000 to 9999; the fraction follows
/// '.' or ','. Fails naming what was wrong ("expected a date written
/// YYYY-MM-DD", "month out of range", "extra text \"...\"", ...), without the
/// text itself.
Result<Fields> Read(std::string_view text, const Grammar& grammar);

}  // namespace nimbrel::timetext
