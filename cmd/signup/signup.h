#pragma once
// `nimbrel signup`: a new user and organisation, in four printed steps.

#include <memory>
#include <string_view>

#include "pkg/cli/cli.h"

namespace nimbrel::cmd {

std::unique_ptr<cli::Command> NewSignupCmd();

/// True for an organisation name of at most 32 characters made of ASCII
/// letters, digits, blanks and - , . " ' ( ) ! : (the empty name included).
bool isValidOrganization(std::string_view name);

}  // namespace nimbrel::cmd
