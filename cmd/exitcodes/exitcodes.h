#pragma once
// The `exit-codes` help topic (`nimbrel help exit-codes`): what each exit
// status of the program means. docs/exit-codes.md holds the same table; a
// test keeps the two equal.

#include <memory>

#include "pkg/cli/cli.h"

namespace nimbrel::exitcodes {

/// The topic: a command without an action or subcommands, shown by `help`.
std::unique_ptr<cli::Command> NewCmd();

}  // namespace nimbrel::exitcodes
