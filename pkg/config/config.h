#pragma once
// The one persistent state of the client: $HOME/.nimbrel/config, a JSON object of
// string members (session tokens, temporary cloud credentials, cached profile).
//
// Two stores over the same file: reads see the file, then environment overrides
// (the key upper-cased), then values Set in this process; WriteConfig saves only
// the values Set in this process, so environment overrides never reach disk and
// keys other commands wrote meanwhile are kept.

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/config/timefmt.h"
#include "lib/errors/errors.h"

namespace nimbrel::config {

using TimePoint = std::chrono::system_clock::time_point;

/// Creates the directory (0700) and the file ("{}", 0600) when missing, then
/// loads it. Called once at start-up; errors carry the texts users see.
Result<> Load();

/// Value for a key (case-insensitive) as text; empty when absent. A member of
/// the file that is not a JSON string reads as its compact JSON text (42, true,
/// null, {"a":1}) and is written back unchanged.
std::string GetString(std::string_view key);
/// Value parsed as a date-time (RFC 3339 and other common layouts); the zero
/// time point (epoch) when absent or unparseable.
TimePoint GetTime(std::string_view key);
/// True when any value is present for the key, an empty string included.
bool IsSet(std::string_view key);
/// Path of the loaded file (before Load: where it would be; empty without a home).
std::string ConfigFileUsed();

/// Stores a value in memory (reader and writer stores); WriteConfig saves it.
void Set(std::string_view key, std::string value);
/// Stores a time point as RFC 3339 with fractional seconds (trailing zeros
/// dropped) in the given UTC offset, e.g. "2026-12-15T10:00:00.5+01:00".
void SetTime(std::string_view key, TimePoint value, std::chrono::seconds utcOffset = {});

/// Saves the values Set since the last write: under an advisory lock on
/// `config.lock` beside the file, the file is read again and only those keys
/// change, so concurrent commands never undo each other's changes. Written
/// atomically (temp file, fsync, rename), sorted keys, two-space indent, no
/// final line feed, owner-only.
Result<> WriteConfig();
/// WriteConfig, but only while the file's value for `key` is still the one
/// this process last read from it or wrote to it (for results that belong to
/// a session another command may have replaced or ended meanwhile). Returns
/// false, writing nothing, when it changed; the values stay Set in memory.
Result<bool> WriteConfigIfUnchanged(std::string_view key);
/// Deletes the file (a missing file is fine) under the same lock; the
/// in-memory values stay for the rest of the process. Fails with
/// "could not remove %s: %v".
Result<> Reset();

/// The members of a config file's text with lower-cased names, as compact
/// JSON, or why the text is not a config (not JSON, not an object, nested too
/// deeply). Load reads the file through the same reader.
Result<std::string> CheckFileText(std::string_view text);

/// For tests: forget everything loaded so Load can run again.
void ResetForTesting();

}  // namespace nimbrel::config
