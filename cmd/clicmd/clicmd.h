#pragma once
// The `cli` command group: commands about the client itself. The group file
// only registers its verbs; each verb is cmd/clicmd/<verb>.cpp.

#include <memory>
#include <string>

#include "pkg/cli/cli.h"

namespace nimbrel::clicmd {

/// `cli`: its verbs in the order info, update, docs (hidden), doctor, forgot.
std::unique_ptr<cli::Command> NewCmd();

/// `cli forgot`
std::unique_ptr<cli::Command> newForgotCmd();

/// The identity provider's authorize page (from the build settings), where a
/// forgotten password can be reset.
std::string passwordResetURL();

}  // namespace nimbrel::clicmd
