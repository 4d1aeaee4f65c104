#include "cmd/clicmd/clicmd.h"

namespace nimbrel::clicmd {

std::unique_ptr<cli::Command> NewCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "cli";
  cmd->Short = "CLI-related commands";
  cmd->Long = "Commands related to the CLI itself, such as version, platform info, and updating";
  // Alone (or with a word that names no subcommand) it shows its help.
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) -> Outcome {
    c.IO().Log().Debug("Running cli command");
    c.IO().Out << c.HelpText();
    return {};
  };
  // Subcommands in this order: info, update, docs, doctor, forgot.
  cmd->AddCommand(newInfoCmd());
  cmd->AddCommand(newUpdateCmd());
  cmd->AddCommand(newDocsCmd());
  cmd->AddCommand(newDoctorCmd());
  cmd->AddCommand(newForgotCmd());
  return cmd;
}

}  // namespace nimbrel::clicmd
