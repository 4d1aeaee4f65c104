#pragma once
// Errors are values.
//
// Below the commands, an operation that can fail returns Result<T>: the value,
// or a message chain "context: cause" built on the way up (each layer prefixes
// its context). Nothing below the commands prints.
//
// A command's action ends with an Outcome: success, or a Failure that says what
// the user sees and the exit status. The command framework alone turns a
// Failure into output and an exit status (pkg/cli/execute.cpp).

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

/// How a command's failure reaches the user.
struct Failure {
  enum class Shown {
    Print,        ///< the framework prints "Error: <message>" on standard error
    Log,          ///< the framework logs <message> as an error line with the request id
    LogAndPrint,  ///< Log, then "Error: <printed>" on standard output
    Reported,     ///< the action already showed everything; nothing more is printed
  };

  std::string message;
  int status = 1;
  Shown shown = Shown::Print;
  /// LogAndPrint: the text printed after "Error: " on standard output.
  std::string printed;

  Failure() = default;
  /// A message chain becomes a printed failure with status 1, so that
  /// `return Fail(...)` and `return someResult;` work in actions.
  Failure(std::string msg) : message(std::move(msg)) {}  // NOLINT: implicit on purpose
  Failure(std::string msg, int exitStatus, Shown how) : message(std::move(msg)), status(exitStatus), shown(how) {}
};

/// The end of a command's action or hook.
using Outcome = std::expected<void, Failure>;

/// A failure the framework logs at error level, with the request-id suffix.
inline std::unexpected<Failure> LogFailure(std::string message) {
  return std::unexpected<Failure>(Failure(std::move(message), 1, Failure::Shown::Log));
}

/// A failure the framework logs at error level (with the request-id suffix)
/// and then prints as "Error: <printed>" on standard output.
inline std::unexpected<Failure> LogAndPrintFailure(std::string logged, std::string printed) {
  Failure f(std::move(logged), 1, Failure::Shown::LogAndPrint);
  f.printed = std::move(printed);
  return std::unexpected<Failure>(std::move(f));
}

/// A failure whose messages the action already showed: exit status 1.
inline std::unexpected<Failure> Reported() { return std::unexpected<Failure>(Failure("", 1, Failure::Shown::Reported)); }

/// Ends the run with this status, printing nothing (a cancelled prompt).
inline std::unexpected<Failure> ExitWith(int status) {
  return std::unexpected<Failure>(Failure("", status, Failure::Shown::Reported));
}

}  // namespace nimbrel
