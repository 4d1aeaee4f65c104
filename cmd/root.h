#pragma once
// The root of the command tree and the list of top-level groups.

#include <memory>
#include <string>

#include "pkg/cli/cli.h"

namespace nimbrel::cmd {

/// The root command `nimbrel`: no flags of its own, no action (alone it shows help).
std::unique_ptr<cli::Command> NewRootCmd();

/// Attaches the top-level groups in their fixed order.
void AddCommands(cli::Command& root);

}  // namespace nimbrel::cmd
