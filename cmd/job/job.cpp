#include "cmd/job/job.h"

#include "pkg/sessionguard/sessionguard.h"

namespace nimbrel::job {

bool IsJobID(std::string_view id) {
  if (id.empty() || id.size() > 19) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::unique_ptr<cli::Command> NewCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "job";
  cmd->Short = "Commands related to jobs";
  cmd->Long = "Commands for listing and downloading jobs";
  sessionguard::RequireSession(*cmd);
  cmd->AddCommand(newDownloadCmd());
  cmd->AddCommand(newListCmd());
  cmd->AddCommand(newWaitCmd());
  return cmd;
}

}  // namespace nimbrel::job
