#include "cmd/root.h"

#include <cstdlib>

#include "cmd/cli.h"
#include "cmd/cluster/cluster.h"
#include "cmd/invite.h"
#include "cmd/login.h"
#include "cmd/run/run.h"
#include "cmd/signup.h"
#include "pkg/buildinfo/buildinfo.h"

namespace nimbrel::cmd {
namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string NCPBaseURL() { return envOr("NCP_URL", buildinfo::DefaultNCPURL); }
std::string AIMLBaseURL() { return envOr("AIML_URL", buildinfo::DefaultAIMLURL); }

std::unique_ptr<cli::Command> NewRootCmd() {
  auto root = std::make_unique<cli::Command>();
  root->Use = "nimbrel";
  root->Short = "Nimbrel CLI";
  root->Long = "Command line interface for the Nimbrel platform";
  return root;
}

void AddCommands(cli::Command& root) {
  // One line per group, in this order (help lists them alphabetically anyway):
  // root.AddCommand(NewAISuggestCmd());
  // root.AddCommand(NewBillingCmd());
  root.AddCommand(NewCliCmd());
  root.AddCommand(NewInviteCmd());
  root.AddCommand(NewLoginCmd());
  root.AddCommand(NewLogoutCmd());
  root.AddCommand(NewSignupCmd());
  // root.AddCommand(NewStatusCmd());
  root.AddCommand(cluster::NewCmd());
  // root.AddCommand(job::NewCmd());
  root.AddCommand(run::NewCmd());
  // root.AddCommand(store::NewCmd());
}

}  // namespace nimbrel::cmd
