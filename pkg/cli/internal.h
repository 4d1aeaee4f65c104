#pragma once
// Pieces shared by the framework's own source files; not for command authors.

#include <string>
#include <string_view>

#include "pkg/cli/cli.h"

namespace nimbrel::cli {

/// "\n\nDid you mean this?\n\t<name>\n..." for a mistyped subcommand of cmd, or "".
std::string Suggestions(Command& cmd, std::string_view typed);
/// Adds the `help` and `completion` commands to the root unless it has its own.
void AddDefaultCommands(Command& root);

}  // namespace nimbrel::cli
