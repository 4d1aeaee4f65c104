// `nimbrel cluster delete <id>`: asks NCP to delete a cluster given by its id
// or by any text ending in it (a full cluster name).

#include <memory>

#include "cmd/cluster/cluster.h"
#include "pkg/clusterutil/clusterutil.h"
#include "pkg/ncp/client.h"

namespace nimbrel::cluster {

Outcome Delete(const std::string& idText, logger::Logger& log) {
  log.Debug("Running cluster delete command");
  if (auto deleted = clusterutil::DeleteCluster(ncp::NewClient(), idText, log); !deleted)
    return LogFailure(deleted.error());
  return {};
}

std::unique_ptr<cli::Command> newDeleteCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "delete <id>";
  cmd->Short = "Delete a cluster";
  cmd->Long = "Delete a cluster by ID";
  cmd->Example =
      "  nimbrel cluster delete 17\n"
      "  nimbrel cluster delete nimbrel-org-3-clst-17";
  cmd->Args = cli::ExactArgs(1);
  cmd->Run = [](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    return Delete(args[0], c.IO().Log());
  };
  return cmd;
}

}  // namespace nimbrel::cluster
