#pragma once
// Pieces shared by the framework's own source files; not for command authors.

#include <ctime>
#include <string>
#include <string_view>

#include "pkg/cli/cli.h"

namespace nimbrel::cli {

/// "\n\nDid you mean this?\n\t<name>\n..." for a mistyped subcommand of cmd, or "".
std::string Suggestions(Command& cmd, std::string_view typed);
/// Adds the `help` and `completion` commands to the root unless it has its own.
void AddDefaultCommands(Command& root);
/// The day generated pages are dated (UTC): today, or the day of
/// SOURCE_DATE_EPOCH when set, so that packaged pages build reproducibly.
std::tm GenerationDay();

}  // namespace nimbrel::cli
