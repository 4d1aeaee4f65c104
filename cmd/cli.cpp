#include "cmd/cli.h"

#include "cmd/forgot.h"
#include "pkg/logger/logger.h"

namespace nimbrel::cmd {

std::unique_ptr<cli::Command> NewCliCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "cli";
  cmd->Short = "CLI-related commands";
  cmd->Long = "Commands related to the CLI itself, such as version, platform info, and updating";
  // Alone (or with a word that names no subcommand) it shows its help.
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) -> Result<> {
    logger::GetLogger().Debug("Running cli command");
    c.IO().Out << c.HelpText();
    return {};
  };
  // Subcommands in this order: info, update, docs, doctor, forgot.
  cmd->AddCommand(NewCliForgotCmd());
  return cmd;
}

}  // namespace nimbrel::cmd
