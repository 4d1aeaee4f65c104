/*
 * Narrows lists of cluster records, kept as raw JSON, by the user's criteria. ApplyStatusFlag
 * turns the status option into filter fields, and FilterClusters then tests each record against
 * the whole filter. Removing duplicates and extracting an ID from text are independent of that. A
 * record with a missing or oddly typed field that a test needs is dropped with a debug message,
 * and the call as a whole doesn't fail.
 */
#include "pkg/clusterutil/clusterutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>

#include "lib/jsontext/jsontext.h"
#include "pkg/logger/logger.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::clusterutil {
namespace {

bool containsFold(const nlohmann::json& value, std::string_view needle) {
  return strutil::ToLowerASCII(jsontext::Text(value)).find(strutil::ToLowerASCII(needle)) != std::string::npos;
}

void dropMissing(logger::Logger& log, std::string_view key) {
  log.Debug(fmt::format("Field '{}' not returned by server for some clusters", key));
}

// A whole number at the start of the text after blanks, with an optional sign;
// anything after the digits is ignored ("3 nodes" reads as 3).
std::optional<std::int64_t> scanInteger(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  // from_chars accepts a minus but not a plus, so the plus is skipped by hand. The check after it
  // refuses `+-5`, which would otherwise read as -5.
  if (text[i] == '+') {
    ++i;
    if (i < text.size() && text[i] == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  // Covers both text without digits and a number too large for 64 bits; neither yields a count.
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The node count of a record, or nothing (with the reason logged).
std::optional<std::int64_t> nodeCount(const nlohmann::json& value, logger::Logger& log) {
  if (value.is_number_integer()) {
    // A plain conversion would turn a huge unsigned count negative and fail the minimum, so it is
    // capped at the largest signed value.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return std::numeric_limits<std::int64_t>::max();
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // Drops the fraction, so 3.9 counts as 3. The limits lie just inside the 64-bit range, because
    // casting a double beyond it is undefined.
    double d = std::trunc(value.get<double>());
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (auto n = scanInteger(text)) return n;
    log.Debug(fmt::format("Could not parse num_nodes value '{}' as integer", text));
    return std::nullopt;
  }
  log.Debug(fmt::format("Unexpected type for num_nodes: {}", value.type_name()));
  return std::nullopt;
}

// All tests have to hold, and the first that fails ends the check. The needles must already be
// lower-cased, which FilterClusters does. A record without a status is dropped even when no status
// was asked for.
bool passes(const Cluster& c, const ClusterFilter& f, const std::vector<std::string>& statusNeedles,
            logger::Logger& log) {
  if (!c.is_object() || !c.contains("status")) {
    dropMissing(log, "status");
    return false;
  }
  std::string status = strutil::ToLowerASCII(jsontext::Text(c["status"]));
  // One matching needle is enough. Naming statuses replaces the default that hides deleted
  // clusters, so asking for `deleted` does show them.
  if (!statusNeedles.empty()) {
    bool any = std::any_of(statusNeedles.begin(), statusNeedles.end(),
                           [&](const std::string& n) { return status.find(n) != std::string::npos; });
    if (!any) return false;
  } else if (!f.ShowingAllStatuses && status.find("deleted") != std::string::npos) {
    return false;
  }

  auto substringTest = [&](const char* key, const std::string& want) {
    // An unset criterion passes before the field is looked up, so a record lacking that field is
    // dropped only when the user filters on it.
    if (want.empty()) return true;
    if (!c.contains(key)) {
      dropMissing(log, key);
      return false;
    }
    return containsFold(c[key], want);
  };
  if (!substringTest("instance_type", f.InstanceType)) return false;

  // A minimum below 1 means no limit. Otherwise a count that can't be read is treated like one
  // that is too low.
  if (f.NumNodes >= 1) {
    if (!c.contains("num_nodes")) {
      dropMissing(log, "num_nodes");
      return false;
    }
    std::optional<std::int64_t> n = nodeCount(c["num_nodes"], log);
    if (!n || *n < f.NumNodes) return false;
  }

  if (!substringTest("region", f.Region)) return false;
  if (!substringTest("cloud", f.CloudProvider)) return false;

  if (!f.Stores.empty()) {
    if (!c.contains("stores")) {
      dropMissing(log, "stores");
      return false;
    }
    const nlohmann::json& stores = c["stores"];
    // Checks each element before get<std::string>() below, which throws on anything but a string.
    // An empty array passes here and then fails on the first wanted store.
    bool allText = stores.is_array() && std::all_of(stores.begin(), stores.end(),
                                                    [](const nlohmann::json& s) { return s.is_string(); });
    if (!allText) {
      log.Debug("Field 'stores' is not a []string");
      return false;
    }
    std::set<std::string> mounted;
    for (const auto& s : stores) mounted.insert(s.get<std::string>());
    // Every wanted store has to be mounted, and names are compared exactly, unlike the substring
    // tests above.
    for (const std::string& want : f.Stores) {
      if (!mounted.contains(want)) return false;
    }
  }
  return true;
}

}  // namespace

// Clears both status fields first, so a reused filter keeps nothing from an earlier call, and an
// empty option restores the default.
void ApplyStatusFlag(std::string_view status, ClusterFilter& filter) {
  filter.StatusFilters.clear();
  filter.ShowingAllStatuses = false;
  if (status.empty()) return;
  std::string folded = strutil::ToLowerASCII(status);
  // These words count only as the whole option; in `all,running` the `all` is an ordinary needle.
  if (folded == "all" || folded == "any") {
    filter.ShowingAllStatuses = true;
    return;
  }
  // Splits at commas and trims each piece: `Running, stopped` gives `Running` and `stopped`. Case
  // is kept here and folded in FilterClusters.
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = status.find(',', start);
    std::string_view piece =
        status.substr(start, comma == std::string_view::npos ? status.npos : comma - start);
    filter.StatusFilters.emplace_back(strutil::TrimSpace(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// Lower-cases the needles once rather than per record. The kept clusters are copies in input
// order.
std::vector<Cluster> FilterClusters(const std::vector<Cluster>& clusters, const ClusterFilter& filter,
                                    logger::Logger& log) {
  std::vector<std::string> needles;
  needles.reserve(filter.StatusFilters.size());
  for (const std::string& s : filter.StatusFilters) needles.push_back(strutil::ToLowerASCII(s));
  std::vector<Cluster> kept;
  for (const Cluster& c : clusters) {
    if (passes(c, filter, needles, log)) kept.push_back(c);
  }
  return kept;
}

// The first record with a given ID wins and the order is kept. Records without an ID are dropped,
// as they can't be told apart.
std::vector<Cluster> DeduplicateClusters(const std::vector<Cluster>& clusters) {
  std::unordered_set<std::string> seen;
  std::vector<Cluster> unique;
  for (const Cluster& c : clusters) {
    if (!c.is_object() || !c.contains("id")) continue;
    if (seen.insert(jsontext::Text(c["id"])).second) unique.push_back(c);
  }
  return unique;
}

Result<std::string> ValidateAndExtractClusterID(std::string_view input) {
  if (input.empty()) return Fail("cluster ID cannot be empty");
  // Walks back over the digits at the end, so `job-12-345` gives `345`, while `12x` has none and
  // fails. The ID stays text, which preserves leading zeros and can't overflow.
  std::size_t start = input.size();
  while (start > 0 && input[start - 1] >= '0' && input[start - 1] <= '9') --start;
  if (start == input.size()) return Fail(fmt::format("no numeric cluster ID found in: {}", input));
  return std::string(input.substr(start));
}

}  // namespace nimbrel::clusterutil
