#pragma once
// `nimbrel login`: the session's tokens in the configuration file.

#include <memory>

#include "pkg/cli/cli.h"

namespace nimbrel::cmd {

/// `login`: trades an e-mail address and password for the session's tokens.
std::unique_ptr<cli::Command> NewLoginCmd();

}  // namespace nimbrel::cmd
