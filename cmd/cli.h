#pragma once
// The `cli` group: commands about the client itself.

#include <memory>

#include "pkg/cli/cli.h"

namespace nimbrel::cmd {

/// `cli`: info, update, docs (hidden), doctor and forgot, in that order.
std::unique_ptr<cli::Command> NewCliCmd();

}  // namespace nimbrel::cmd
