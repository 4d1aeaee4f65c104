#pragma once
// A --version flag for the root of a tree: given on the command line, the
// framework prints "<name> version <text>" and runs nothing else.

#include <string>

#include "pkg/cli/cli.h"

namespace nimbrel::cli {

/// Adds --version to the root, printing the text given here.
void AddVersionFlag(Command& root, std::string text);

/// The text to print when --version is set among these flags; empty otherwise.
std::string RequestedVersion(const FlagSet& flags);

}  // namespace nimbrel::cli
