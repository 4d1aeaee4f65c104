#pragma once
// The lines of a launch and job stream as the client reads them: payload lines
// that rewrite a status line, plain log lines, "Job N:" output lines and the
// final status line.

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::emulator::stream {

enum class Kind { kInit, kUpdate, kStart };

/// <sky-payload>"<rich_update>[bold cyan]message[/]</rich_update>"</sky-payload>
std::string Payload(Kind kind, std::string_view message);
/// "Job 12: " + line
std::string JobLine(int64_t jobId, std::string_view line);
/// "nimbrel-org-3-clst-17": also the name of the bucket that holds job outputs.
std::string ClusterName(int64_t orgId, int64_t clusterId);

/// The final line. status is SUCCEEDED, FAILED, FAILED_SETUP or CANCELLED;
/// detail (exit code, signal, time-out) is added after a comma when not empty.
std::string Finished(std::string_view status, std::string_view detail);

}  // namespace nimbrel::emulator::stream
