#pragma once
// The one mapping of each control-plane record to its JSON object for --json:
// our field names (snake_case, the same name for the same thing in every
// command), times in RFC 3339 UTC, null for an absent value, and secrets only
// as the screen shows them. docs/json.md lists every field.

#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/joboutputs/joboutputs.h"
#include "pkg/launch/survey.h"
#include "pkg/ncp/records.h"

namespace nimbrel::jsonout {

using Object = nlohmann::ordered_json;

/// A server time stamp as RFC 3339 in UTC to the second
/// ("2026-12-18T06:56:36Z"); null when empty or unreadable.
Object Time(std::string_view serverTime);
/// A time stamp member of a record (a string, or null when absent).
Object TimeMember(const nlohmann::json& member);

/// An identifier: an integer when it is a whole number (or the decimal text
/// of one), otherwise the server's text; null when absent.
Object IDMember(const nlohmann::json& member);
Object ID(std::string_view text);

/// A text member: a string as it is, null when absent, empty or null, any
/// other value in its default text.
Object Text(const nlohmann::json& member);
/// A text of a record: null when empty.
Object TextOrNull(std::string_view text);

/// A count: an integer for a whole number or its decimal text, else null.
Object Count(const nlohmann::json& member);

/// A cluster record: id, name, short_name, status, cloud, instance_type,
/// num_nodes, region, created_at, deleted_at.
Object ClusterToJson(const ncp::ClusterRecord& cluster);

/// A job: id, status, region, cluster_name, cluster_id, created_at, completed_at.
Object ToJson(const ncp::JobRecord& job);

/// A store with its credentials as the store table shows them: key and
/// client ids as returned, each secret as eight asterisks (null where the
/// table shows none).
Object ToJson(const ncp::StoreResponse& store);

/// A payment card as the billing table shows it: the last four digits of its
/// number, never the number.
Object ToJson(const ncp::PaymentMethod& method);

/// What `run --dry-run` would upload: workdir, files, directories, bytes,
/// estimated_archive_bytes, ignore_file, largest_files, largest_directories
/// (each {path, bytes}) and rules ({line, rule, negated, files, directories,
/// bytes}).
Object SurveyToJson(const launch::WorkdirSurvey& survey, std::string_view workdir);

/// What `job download` did: job_id, destination, directory, and the lists
/// fetched, failed, refused and skipped, each of {name, path, bytes, reason}.
Object DownloadToJson(std::string_view jobID, std::string_view destination, const joboutputs::Summary& summary);

}  // namespace nimbrel::jsonout
