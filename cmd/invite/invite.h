#pragma once
// `nimbrel invite [email]`: invites someone into the logged-in user's organisation.

#include <memory>

#include "pkg/cli/cli.h"

namespace nimbrel::cmd {

std::unique_ptr<cli::Command> NewInviteCmd();

}  // namespace nimbrel::cmd
