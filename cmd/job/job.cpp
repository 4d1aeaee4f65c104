/*
 * Builds the parent command of the job verbs and puts the session requirement on the group itself,
 * so a verb added here needs no check of its own.
 */
#include "cmd/job/job.h"

#include "pkg/sessionguard/sessionguard.h"

namespace nimbrel::job {

std::unique_ptr<cli::Command> NewCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "job";
  cmd->Short = "Commands related to jobs";
  cmd->Long = "Commands for listing and downloading jobs";
  sessionguard::RequireSession(*cmd);
  cmd->AddCommand(newDownloadCmd());
  cmd->AddCommand(newListCmd());
  cmd->AddCommand(newLogCmd());
  cmd->AddCommand(newWaitCmd());
  return cmd;
}

}  // namespace nimbrel::job
