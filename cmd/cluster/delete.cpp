// `nimbrel cluster delete <id>`: asks NCP to delete a cluster given by its id
// or by any text ending in it (a full cluster name).

#include <memory>

#include "cmd/cluster/cluster.h"
#include "pkg/clusterutil/clusterutil.h"
#include "pkg/logger/logger.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::cluster {

Result<> Delete(const std::string& idText) {
  logger::Logger& log = logger::GetLogger();
  log.Debug("Running cluster delete command");
  if (auto deleted = clusterutil::DeleteCluster(idText); !deleted) {
    log.Error(requestid::FormatError(deleted.error()));
    return cli::SilentFailure();
  }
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
  cmd->Run = [](cli::Command&, const std::vector<std::string>& args) -> Result<> { return Delete(args[0]); };
  return cmd;
}

}  // namespace nimbrel::cluster
