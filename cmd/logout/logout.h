#pragma once
// `nimbrel logout`: ends the session kept in the configuration file.

#include <memory>

#include "pkg/cli/cli.h"

namespace nimbrel::cmd {

/// `logout`: revokes the refresh token and deletes the configuration file.
std::unique_ptr<cli::Command> NewLogoutCmd();

}  // namespace nimbrel::cmd
