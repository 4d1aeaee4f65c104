#pragma once
// Errors are values: a message chain "context: cause" built on the way up.
// Only command actions print them; main decides the exit status.

#include <expected>
#include <string>
#include <utility>

namespace nimbrel {

/// The result of an operation that can fail with a user-facing message.
template <class T = void>
using Result = std::expected<T, std::string>;

/// Shorthand for returning a failure: `return Fail("could not ...");`
inline std::unexpected<std::string> Fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace nimbrel
