/*
 * Formats the single lines of a launch or job stream as strings, without sending them or adding a
 * line end. Only payload messages are cleaned of characters that would break their wrapping; the
 * other texts go in as given.
 */
#include "tools/ncp-emulator/stream_writer.h"

#include <fmt/format.h>

namespace nimbrel::emulator::stream {

namespace {

// A payload sits between double quotes and its message inside a markup span, so
// neither may appear in the text.
std::string clean(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\'';
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  // Each pass breaks up one closing tag, and "[ /]" cannot match again, so the loop ends. The
  // message `say "hi" [/]` comes out as `say 'hi' [ /]`.
  for (size_t pos; (pos = out.find("[/]")) != std::string::npos;) out.replace(pos, 3, "[ /]");
  return out;
}

}  // namespace

std::string Payload(Kind kind, std::string_view message) {
  const char* tag = kind == Kind::kInit ? "rich_init" : kind == Kind::kUpdate ? "rich_update" : "rich_start";
  return fmt::format(R"(<sky-payload>"<{0}>[bold cyan]{1}[/]</{0}>"</sky-payload>)", tag, clean(message));
}

std::string JobLine(int64_t jobId, std::string_view line) { return fmt::format("Job {}: {}", jobId, line); }

std::string ClusterName(int64_t orgId, int64_t clusterId) {
  return fmt::format("nimbrel-org-{}-clst-{}", orgId, clusterId);
}

std::string Finished(std::string_view status, std::string_view detail) {
  // SUCCEEDED without detail gives "✓ Job finished (status: SUCCEEDED)"; FAILED with "exit code 2"
  // gives "Job finished (status: FAILED, exit code 2)".
  std::string line = status == "SUCCEEDED" ? "✓ " : "";
  line += fmt::format("Job finished (status: {}", status);
  if (!detail.empty()) line += fmt::format(", {}", detail);
  return line + ")";
}

}  // namespace nimbrel::emulator::stream
