/*
 * Builds the top of the command tree in two steps: one function creates the bare root with its
 * version flag, another hangs the command groups on it. The version text is put together from
 * build constants, with fallbacks for those left empty.
 */
#include "cmd/root.h"

#include <fmt/format.h>

#include "cmd/aisuggest/aisuggest.h"
#include "cmd/billing/billing.h"
#include "cmd/clicmd/clicmd.h"
#include "cmd/cluster/cluster.h"
#include "cmd/exitcodes/exitcodes.h"
#include "cmd/invite/invite.h"
#include "cmd/job/job.h"
#include "cmd/login/login.h"
#include "cmd/logout/logout.h"
#include "cmd/run/run.h"
#include "cmd/signup/signup.h"
#include "cmd/status/status.h"
#include "cmd/store/store.h"
#include "pkg/buildinfo/buildinfo.h"
#include "pkg/cli/version.h"

namespace nimbrel::cmd {

std::unique_ptr<cli::Command> NewRootCmd() {
  auto root = std::make_unique<cli::Command>();
  root->Use = "nimbrel";
  root->Short = "Nimbrel CLI";
  root->Long = "Command line interface for the Nimbrel platform";
  cli::AddVersionFlag(*root, VersionLine());
  return root;
}

std::string VersionLine() {
  std::string line(buildinfo::Version);
  // A build without a commit still prints a complete line, with "unknown" in its place.
  std::string_view commit = buildinfo::GitCommit.empty() ? "unknown" : buildinfo::GitCommit;
  if (buildinfo::BuildTime.empty()) return fmt::format("{} (commit {}, build date unknown)", line, commit);
  // "2025-12-19+16:56" is shown as "2025-12-19 16:56 UTC".
  std::string when(buildinfo::BuildTime);
  // Only this exact shape is rewritten: 10 characters of date, a '+' at index 10 and 5 of time
  // make 16. Text of another length or layout is printed unchanged, without the UTC suffix.
  if (when.size() == 16 && when[10] == '+') when = when.substr(0, 10) + " " + when.substr(11) + " UTC";
  return fmt::format("{} (commit {}, built {})", line, commit, when);
}

void AddCommands(cli::Command& root) {
  // One line per group, in this order (help lists them alphabetically anyway).
  root.AddCommand(aisuggest::NewCmd());
  root.AddCommand(billing::NewCmd());
  root.AddCommand(clicmd::NewCmd());
  root.AddCommand(NewInviteCmd());
  root.AddCommand(NewLoginCmd());
  root.AddCommand(NewLogoutCmd());
  root.AddCommand(NewSignupCmd());
  root.AddCommand(NewStatusCmd());
  root.AddCommand(cluster::NewCmd());
  root.AddCommand(job::NewCmd());
  root.AddCommand(run::NewCmd());
  root.AddCommand(store::NewCmd());
  // Help topics: `help <topic>` shows them.
  root.AddCommand(exitcodes::NewCmd());
}

}  // namespace nimbrel::cmd
