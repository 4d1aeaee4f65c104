#include "pkg/storageutil/storageutil.h"
#include "lib/strutil/strutil.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>

namespace nimbrel::storageutil {
namespace {

// Tried in this order; each is anchored and case-insensitive. RE2's (?i) also
// folds a few non-ASCII letters onto ASCII ones (the Kelvin sign onto k), which
// is why a matched unit can still be missing from the unit table below.
const std::array<const RE2*, 3>& patterns() {
  static const std::array<const RE2*, 3> kPatterns{
      new RE2(R"((?i)^(\d+(?:\.\d+)?)(B|K|M|G|T|P|KB|MB|GB|TB|PB)?$)"),
      new RE2(R"((?i)^(\d+(?:\.\d+)?)(KiB|MiB|GiB|TiB|PiB)$)"),
      new RE2(
          R"((?i)^(\d+(?:\.\d+)?)(byte|bytes|kilobyte|kilobytes|megabyte|megabytes|gigabyte|gigabytes|terabyte|terabytes|petabyte|petabytes)$)"),
  };
  return kPatterns;
}

// The factor and how many times it is applied, for a lower-cased unit.
bool unitFactor(const std::string& unit, double& factor, int& times) {
  struct Unit {
    std::string_view names[4];
    double factor;
    int times;
  };
  static constexpr Unit kUnits[] = {
      {{"b", "byte", "bytes", ""}, 1, 0},
      {{"k", "kb", "kilobyte", "kilobytes"}, 1000, 1},
      {{"m", "mb", "megabyte", "megabytes"}, 1000, 2},
      {{"g", "gb", "gigabyte", "gigabytes"}, 1000, 3},
      {{"t", "tb", "terabyte", "terabytes"}, 1000, 4},
      {{"p", "pb", "petabyte", "petabytes"}, 1000, 5},
      {{"kib", "", "", ""}, 1024, 1},
      {{"mib", "", "", ""}, 1024, 2},
      {{"gib", "", "", ""}, 1024, 3},
      {{"tib", "", "", ""}, 1024, 4},
      {{"pib", "", "", ""}, 1024, 5},
  };
  for (const Unit& u : kUnits) {
    for (std::string_view name : u.names) {
      if (!name.empty() && name == unit) {
        factor = u.factor;
        times = u.times;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<std::int64_t> ParseStorageSize(std::string_view sizeStr) {
  std::string input;
  input.reserve(sizeStr.size());
  for (char c : sizeStr) {
    if (c != ' ') input.push_back(c);
  }

  std::string number, unit;
  bool matched = false;
  for (const RE2* re : patterns()) {
    if (RE2::FullMatch(input, *re, &number, &unit)) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    return Fail(
        fmt::format("unrecognized format '{}' (expected formats: 1TB, 500GB, 768G, 1.5GiB, etc.)", input));
  }
  if (unit.empty()) unit = "B";

  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("number '{}' in '{}' is out of range", number, input));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Fail(fmt::format("invalid number '{}' in '{}'", number, input));
  }

  std::string lowered = strutil::ToLowerASCII(unit);
  double factor = 1;
  int times = 0;
  if (!unitFactor(lowered, factor, times)) {
    return Fail(fmt::format(
        "unsupported unit '{}' (supported: B, K, M, G, T, P, KB, MB, GB, TB, PB, KiB, MiB, GiB, TiB, PiB)",
        unit));
  }
  // One factor at a time, so that for example 1.5 GiB is exactly 1610612736.
  for (int i = 0; i < times; ++i) value *= factor;

  // 2^63 is the first value a signed 64-bit integer cannot hold.
  if (!(value < 9223372036854775808.0)) {
    return Fail(fmt::format("storage size '{}' is too large (at most 9223372036854775807 bytes)", input));
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace nimbrel::storageutil
