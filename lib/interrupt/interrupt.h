#pragma once
// How a long operation stops: the one place that installs handlers for the
// interrupt signals (SIGINT, SIGTERM, SIGHUP, and SIGQUIT for scopes that ask).
//
// Inside a Scope an interrupt does not end the process at once: it is
// recorded, and the operation notices it (Interrupted(), or Fd() becoming
// readable for a poll loop), stops, cleans up and decides how the process
// ends. A Scope given a handler runs it on a watcher thread of its own as the
// signal arrives; such a handler typically removes a temporary file and calls
// Die. Scopes nest: the innermost one open receives the interrupts.
//
// Outside every scope an interrupt ends the process as it would without this
// package, after the restore hooks (the terminal's mode) have run.

#include <signal.h>

#include <functional>
#include <memory>

namespace nimbrel::interrupt {

struct ScopeOptions {
  /// A second interrupt ends the process at once, skipping the clean-up of
  /// the first (for work that may take a while to wind down).
  bool secondEndsProcess = false;
  /// SIGQUIT counts as an interrupt too (it is otherwise left to end the
  /// process with a core dump, after the restore hooks).
  bool quit = false;
  /// Runs on the scope's watcher thread when the first interrupt arrives,
  /// with its signal number. Empty: no watcher; the operation polls.
  std::function<void(int sig)> onInterrupt = {};
};

class Scope {
 public:
  explicit Scope(ScopeOptions options = {});
  /// Closes the scope. With a handler, an interrupt that arrived while the
  /// watcher was being stopped is handed to the handler here.
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  /// True once an interrupt arrived in this scope.
  bool Interrupted() const;
  /// The first interrupt's signal number; 0 when none arrived.
  int Signal() const;
  /// Readable once an interrupt arrived (for poll loops); stays readable.
  int Fd() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

/// Ends the process the way `sig` would have without any handler, after the
/// restore hooks, so the parent sees the signal and not an exit status.
[[noreturn]] void Die(int sig);

/// Ends the process with `status` at once, after the restore hooks, running
/// no destructors: for an interrupt noticed as a key press (Ctrl+C read in raw
/// mode) while other threads are mid-flight and cannot be unwound.
[[noreturn]] void Exit(int status);

/// A function the signal handler calls first on every interrupt (and Die
/// before ending the process): async-signal-safe, such as putting the
/// terminal's mode back. While a hook is registered the handlers stay
/// installed even outside every scope.
using RestoreHook = void (*)();
void AddRestoreHook(RestoreHook hook);
void RemoveRestoreHook(RestoreHook hook);

/// Holds the interrupt signals back on this thread while interrupt handling
/// changes hands (one scope closes, the next opens), so one arriving at that
/// moment waits for the new owner instead of ending the process without
/// clean-up.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  sigset_t old_;
};

}  // namespace nimbrel::interrupt
