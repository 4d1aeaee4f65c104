#pragma once
// What the account commands (login, logout, signup, invite) share: how a
// secret is shown.

#include <string_view>

namespace nimbrel::cmd {

/// Eight asterisks: how every secret is shown.
inline constexpr std::string_view kMask = "********";

}  // namespace nimbrel::cmd
