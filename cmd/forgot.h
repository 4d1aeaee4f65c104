#pragma once
// `nimbrel cli forgot`: opens the identity provider's page that offers a
// password reset.

#include <memory>
#include <string>

#include "pkg/cli/cli.h"

namespace nimbrel::cmd {

std::unique_ptr<cli::Command> NewCliForgotCmd();

/// The identity provider's authorize page (from the build settings).
std::string passwordResetURL();

}  // namespace nimbrel::cmd
