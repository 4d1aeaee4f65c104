#pragma once
// How a secret the user typed is shown back: never its characters.

#include <string_view>

namespace nimbrel::input {

/// Eight asterisks, whatever the secret's length.
inline constexpr std::string_view kMask = "********";

}  // namespace nimbrel::input
