/*
 * Assembles the group node, which gets no Run handler here: the work is done by the verbs that the
 * four factory functions build.
 */
#include "cmd/cluster/cluster.h"

#include "pkg/sessionguard/sessionguard.h"

namespace nimbrel::cluster {

std::unique_ptr<cli::Command> NewCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "cluster";
  cmd->Short = "Manage Nimbrel clusters";
  sessionguard::RequireSession(*cmd);
  cmd->AddCommand(newCreateCmd());
  cmd->AddCommand(newDeleteCmd());
  cmd->AddCommand(newListCmd());
  cmd->AddCommand(newStatusCmd());
  return cmd;
}

}  // namespace nimbrel::cluster
