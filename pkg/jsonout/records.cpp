/*
 * Turns control-plane records, workdir surveys and download summaries into ordered JSON objects.
 * The converters at the top settle how a single value is written: absent or empty text and
 * unreadable times become null, and identifiers and counts sent as decimal text become integers.
 * Cluster records are untyped JSON, so their fields are looked up by key through member, while
 * jobs, stores and payment methods are structs read field by field. ordered_json keeps insertion
 * order, so reordering the entries here reorders the printed document.
 */
#include "pkg/jsonout/records.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "lib/jsontext/jsontext.h"
#include "pkg/input/mask.h"
#include "pkg/timeutil/timeutil.h"

namespace nimbrel::jsonout {
namespace {

// Accepts the text only if from_chars consumes it to the end: "42" gives 42 and "-7" gives -7,
// while "42x", "+5", " 5" and a value outside 64 bits give nullopt.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // The JSON parser stores non-negative integers as unsigned. One above INT64_MAX would turn
    // negative when read as signed, so it is refused before the conversion.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 3.0 becomes 3, while 3.5, infinities and NaN are refused. The 9.0e18 bound stays below 2^63
    // (about 9.22e18), beyond which the cast to int64_t would be undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (value.is_string()) return decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Returns a reference into the record, or to one static null shared by all misses, so nothing is
// copied. The result must not outlive the record.
const nlohmann::json& member(const nlohmann::json& record, const char* key) {
  static const nlohmann::json null;
  if (!record.is_object()) return null;
  auto it = record.find(key);
  return it == record.end() ? null : *it;
}

}  // namespace

Object Time(std::string_view serverTime) {
  if (serverTime.empty()) return nullptr;
  auto when = timeutil::ParseTimestamp(serverTime);
  if (!when) return nullptr;
  // Flooring drops the fraction, which %S would print for a finer time point, and moves times
  // before 1970 down to the earlier second rather than toward zero.
  auto seconds = std::chrono::floor<std::chrono::seconds>(*when);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", seconds);
}

Object TimeMember(const nlohmann::json& member) {
  if (!member.is_string()) return nullptr;
  return Time(member.get_ref<const std::string&>());
}

// The values 42, 42.0 and "42" all come out as the integer 42; "a-42" is no whole number, falls
// through to Text and stays a string.
Object IDMember(const nlohmann::json& member) {
  if (member.is_null()) return nullptr;
  if (auto whole = wholeNumber(member)) return *whole;
  return Text(member);
}

Object ID(std::string_view text) {
  if (auto whole = decimal(text)) return *whole;
  return TextOrNull(text);
}

Object Text(const nlohmann::json& member) {
  if (member.is_null()) return nullptr;
  if (member.is_string()) return TextOrNull(member.get_ref<const std::string&>());
  return jsontext::WholeText(member);
}

Object TextOrNull(std::string_view text) { return text.empty() ? Object() : Object(std::string(text)); }

Object Count(const nlohmann::json& member) {
  if (auto whole = wholeNumber(member)) return *whole;
  return nullptr;
}

Object ClusterToJson(const ncp::ClusterRecord& c) {
  return Object{
      {"id", IDMember(member(c, "id"))},
      {"name", Text(member(c, "name"))},
      {"short_name", Text(member(c, "short_name"))},
      {"status", Text(member(c, "status"))},
      {"cloud", Text(member(c, "cloud"))},
      {"instance_type", Text(member(c, "instance_type"))},
      {"num_nodes", Count(member(c, "num_nodes"))},
      {"region", Text(member(c, "region"))},
      {"created_at", TimeMember(member(c, "created_at"))},
      {"deleted_at", TimeMember(member(c, "deleted_at"))},
  };
}

Object ToJson(const ncp::JobRecord& job) {
  return Object{
      {"id", job.ID},
      {"status", TextOrNull(job.Status)},
      {"region", TextOrNull(job.Region)},
      {"cluster_name", TextOrNull(job.ClusterName)},
      {"cluster_id", job.ClusterID ? ID(*job.ClusterID) : Object()},
      {"created_at", Time(job.CreatedAt)},
      {"completed_at", Time(job.CompletedAt)},
  };
}

Object ToJson(const ncp::StoreResponse& s) {
  // The same rule as the table's credentials cell: AWS when there is a key
  // id, else Azure when both its ids are there.
  const bool aws = !s.AWSAccessKeyID.empty();
  const bool azure = !aws && !s.AzureClientID.empty() && !s.AzureTenantID.empty();
  // The secrets in the response are not read here: the same fixed mask stands for either one, and
  // the ids alone decide whether it appears.
  const Object masked = std::string(input::kMask);
  return Object{
      {"name", TextOrNull(s.Name)},
      {"url", TextOrNull(s.URL)},
      {"aws_access_key_id", aws ? Object(s.AWSAccessKeyID) : Object()},
      {"aws_secret_access_key", aws ? masked : Object()},
      {"azure_client_id", azure ? Object(s.AzureClientID) : Object()},
      {"azure_client_secret", azure ? masked : Object()},
      {"azure_tenant_id", azure ? Object(s.AzureTenantID) : Object()},
      {"global", s.IsGlobal},
  };
}

// The expiry fields are wrapped in a JSON value so that they pass through Count and follow its
// rule: an integer for a whole number, null for what cannot be read as one.
Object ToJson(const ncp::PaymentMethod& m) {
  return Object{
      {"id", TextOrNull(m.ID)},
      {"brand", TextOrNull(m.Brand)},
      {"last4", TextOrNull(m.Last4)},
      {"exp_month", Count(nlohmann::json(m.ExpMonth))},
      {"exp_year", Count(nlohmann::json(m.ExpYear))},
      {"name", TextOrNull(m.Name)},
      {"email", TextOrNull(m.Email)},
  };
}

Object SurveyToJson(const launch::WorkdirSurvey& survey, std::string_view workdir) {
  auto sized = [](const std::vector<launch::SizedPath>& paths) {
    // Starting from array() makes an empty list print as []; a default-constructed Object would
    // print as null.
    Object out = Object::array();
    for (const auto& p : paths) out.push_back(Object{{"path", p.path}, {"bytes", p.bytes}});
    return out;
  };
  Object rules = Object::array();
  for (const auto& t : survey.rules) {
    rules.push_back(Object{{"line", t.rule.line},
                           {"rule", t.rule.text},
                           {"negated", t.rule.negated},
                           {"files", t.files},
                           {"directories", t.dirs},
                           {"bytes", t.bytes}});
  }
  Object out = Object::object();
  out["workdir"] = workdir;
  out["files"] = survey.files;
  out["directories"] = survey.dirs;
  out["bytes"] = survey.bytes;
  out["estimated_archive_bytes"] = survey.compressedEstimate;
  out["ignore_file"] = survey.hasIgnoreFile;
  out["largest_files"] = sized(survey.largestFiles);
  out["largest_directories"] = sized(survey.largestDirs);
  out["rules"] = std::move(rules);
  return out;
}

Object DownloadToJson(std::string_view jobID, std::string_view destination, const joboutputs::Summary& summary) {
  // Builds the four lists alike. A negative size prints as null, so an unknown size stays distinct
  // from an empty file, whose 0 is kept.
  auto items = [](const std::vector<joboutputs::Item>& list) {
    Object out = Object::array();
    for (const auto& item : list) {
      out.push_back(Object{{"name", item.name},
                           {"path", TextOrNull(item.path)},
                           {"bytes", item.bytes >= 0 ? Object(item.bytes) : Object(nullptr)},
                           {"reason", TextOrNull(item.reason)}});
    }
    return out;
  };
  Object out = Object::object();
  out["job_id"] = ID(jobID);
  out["destination"] = destination;
  out["directory"] = TextOrNull(summary.where);
  out["fetched"] = items(summary.fetched);
  out["failed"] = items(summary.failed);
  out["refused"] = items(summary.refused);
  out["skipped"] = items(summary.skipped);
  return out;
}

}  // namespace nimbrel::jsonout
