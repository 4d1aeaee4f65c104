/*
 * Compares this build's date with what the server considers current and tells the user when an
 * update is due. The date is parsed locally first, so a build without a usable date sends no
 * request. Each failure ends in a debug line and a plain return, which lets a login finish
 * whatever happens here.
 */
#include "cmd/login/versioncheck.h"

#include <fmt/format.h>

#include "pkg/buildinfo/buildtime.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::cmd {
void checkClientVersion(const ncp::Client& client, logger::Logger& log, std::string_view buildTime) {
  if (buildTime.empty()) {
    log.Debug("BuildTime is empty, skipping version check");
    return;
  }
  auto buildDate = buildinfo::ParseBuildTime(buildTime);
  if (!buildDate) {
    log.Debug(fmt::format("Failed to parse BuildTime '{}' with any known format: {}", buildTime,
                          buildDate.error()));
    return;
  }
  auto check = client.CheckClientVersion(*buildDate);
  if (!check) {
    const ncp::Error& e = check.error();
    if (e.Is(ncp::Error::Kind::Transport)) {
      log.Debug(fmt::format("Failed to perform version check: {}", e.message));
    } else if (e.Is(ncp::Error::Kind::Refused)) {
      log.Debug(fmt::format("Version check API returned status {}, response: {}", e.status, e.body));
    } else {
      // Neither transport nor refusal, so a reply arrived but could not be understood; its body is
      // logged along with the reason.
      log.Debug(fmt::format("Version check response: {}", e.body));
      log.Debug(fmt::format("Failed to parse version check response: {}", e.message));
    }
    return;
  }
  log.Debug(fmt::format("Version check response: {}", check->Body));
  const std::string* status = &check->Status;
  // The comparison is exact and case-sensitive; a different status produces no warning.
  if (*status == "outOfDate") {
    log.Warning(requestid::FormatError(
        "Your CLI client is out of date. Please run 'nimbrel cli update' to get the latest version."));
  }
}

}  // namespace nimbrel::cmd
