#pragma once
// The root of the command tree and the list of top-level groups.

#include <memory>
#include <string>

#include "pkg/cli/cli.h"

namespace nimbrel::cmd {

/// The root command `nimbrel`: no action (alone it shows help); its one flag
/// is --version.
std::unique_ptr<cli::Command> NewRootCmd();

/// What --version prints after "nimbrel version ": the version, the commit
/// and the build date on one line.
std::string VersionLine();

/// Attaches the top-level groups in their fixed order.
void AddCommands(cli::Command& root);

}  // namespace nimbrel::cmd
