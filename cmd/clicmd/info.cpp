// cli info: who is logged in, and what was built for which platform and when.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

#include "cmd/clicmd/clicmd.h"
#include "pkg/buildinfo/buildtime.h"
#include "pkg/buildinfo/buildinfo.h"
#include "pkg/config/config.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"
#include "pkg/jsonout/records.h"
#include "pkg/ncp/client.h"
#include "lib/release/release.h"
#include "pkg/sessionguard/sessionguard.h"
#include "lib/strutil/strutil.h"
#include "pkg/table/table.h"

namespace nimbrel::clicmd {
namespace {

constexpr std::chrono::seconds kProfileTimeout{5};
constexpr std::string_view kUnknown = "Unknown (Not Logged In)";

// Who the user is: from the profile endpoint for a live session, else the
// values cached at the last login (empty where none is cached).
struct Identity {
  std::string name;
  std::string email;
  std::string organization;
  bool loggedIn = false;
};

// The profile of the stored session; nullopt on any failure (no answer, an
// error status, a body that is not a profile): info then falls back to the
// cached values without a message.
std::optional<Identity> fetchProfile(logger::Logger& log) {
  auto profile = ncp::NewClient().GetUserProfile(kProfileTimeout);
  if (!profile) {
    const ncp::Error& e = profile.error();
    if (e.Is(ncp::Error::Kind::Transport)) log.Debug(fmt::format("Profile request failed: {}", e.message));
    if (e.Is(ncp::Error::Kind::Refused))
      log.Debug(fmt::format("Profile request answered status {}", e.status));
    return std::nullopt;
  }
  return Identity{profile->Name, profile->Email, removeOrgPrefix(profile->Organization), true};
}

Identity cachedIdentity() {
  Identity id;
  id.name = config::GetString("default_cust_name");
  id.email = config::GetString("default_cust_email");
  std::string organization = config::GetString("default_cust_organization");
  if (!organization.empty()) id.organization = removeOrgPrefix(organization);
  return id;
}

// A value of the table: a cached one is marked, a missing one says so.
std::string shown(const Identity& id, const std::string& value) {
  if (id.loggedIn) return value;
  if (value.empty()) return std::string(kUnknown);
  return fmt::format("{} (Not Logged In)", value);
}

Outcome runInfo(iostreams::IOStreams& terminal, const jsonout::Options& output) {
  jsonout::DocumentStreams document(terminal);
  iostreams::IOStreams& io = output.json ? document.IO() : terminal;
  auto& log = io.Log();
  log.Debug("Running cli info command");
  log.Debug("Collecting Session/User Info from API Server");

  std::optional<Identity> id;
  if (sessionguard::HasSession()) id = fetchProfile(log);
  if (!id) id = cachedIdentity();

  if (output.json) {
    auto built = buildinfo::ParseBuildTime(buildinfo::BuildTime);
    return jsonout::Print(io, output,
                          jsonout::Object{
                              {"name", jsonout::TextOrNull(id->name)},
                              {"email", jsonout::TextOrNull(id->email)},
                              {"organization", jsonout::TextOrNull(id->organization)},
                              {"logged_in", id->loggedIn},
                              {"os", std::string(release::OSName())},
                              {"arch", std::string(release::ArchName())},
                              {"version", std::string(buildinfo::Version)},
                              {"commit", jsonout::TextOrNull(buildinfo::GitCommit)},
                              {"build_time", built ? jsonout::Time(*built) : jsonout::Object()},
                          });
  }

  auto t = table::NewBordered(io.Out, /*wrap=*/false);
  t.SetHeader({"Info Type", "Info Value"});
  t.Append({"Your Name", shown(*id, id->name)});
  t.Append({"Your Email", shown(*id, id->email)});
  t.Append({"Your Organization", shown(*id, id->organization)});
  t.Append({"Operating System", std::string(release::OSName())});
  t.Append({"Architecture", std::string(release::ArchName())});
  t.Append({"Build Date", buildDateDisplay(buildinfo::BuildTime)});
  t.Append({"Build Version", buildVersionDisplay(buildinfo::GitCommit, buildinfo::Version)});
  t.Render();
  io.Out.flush();
  if (!io.Out) return Fail("writing to standard output failed");
  return {};
}

}  // namespace

std::string removeOrgPrefix(std::string_view organization) {
  std::string_view name = organization;
  auto dash = name.find('-');
  if (name.size() > 4 && dash == 3) return std::string(strutil::TrimSpace(name.substr(dash + 1)));
  return std::string(name);
}

std::string buildDateDisplay(std::string_view buildTime) {
  if (buildTime.empty()) return "Unknown";
  // ParseBuildTime gives RFC 3339 ("2025-12-19T16:56:00Z") in the zone written
  // in the build time, which is the zone shown.
  auto parsed = buildinfo::ParseBuildTime(buildTime);
  if (!parsed || parsed->size() < 16) return std::string(buildTime);
  return fmt::format("{} at {}", parsed->substr(0, 10), parsed->substr(11, 5));
}

std::string buildVersionDisplay(std::string_view commit, std::string_view version) {
  // A build made without git knows no commit: its version stands in, so the
  // row never reads a bare "v.".
  return fmt::format("v.{}", commit.empty() ? version : commit);
}

std::unique_ptr<cli::Command> newInfoCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "info";
  cmd->Short = "Nimbrel compiled for/running on.";
  cmd->Long =
      "Info including platform (eg Mac/ARM64, Windows/AMD64) the binary was compiled for and is running on, "
      "version, and other info we deem useful.";
  auto output = std::make_shared<jsonout::Options>();
  jsonout::AddFlags(*cmd, output);
  cmd->Run = [output](cli::Command& c, const std::vector<std::string>&) { return runInfo(c.IO(), *output); };
  return cmd;
}

}  // namespace nimbrel::clicmd
