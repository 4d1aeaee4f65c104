#pragma once
// Terminal modes that must always be undone: raw keyboard input and echo off.
// A guard restores the saved mode when it goes away, at process exit, and
// before SIGINT, SIGTERM, SIGHUP or SIGQUIT end the process, so a crash or a
// kill never leaves the user's terminal without echo.

#include <memory>

#include "pkg/errors/errors.h"

namespace nimbrel::tui {

/// How much of the terminal raw mode takes over.
struct RawModeOptions {
  /// Keep the terminal's output processing (a line feed also returns the
  /// carriage). Off gives fully raw output, where callers write "\r\n".
  bool keepOutputProcessing = true;
};

/// Keys arrive one by one, unechoed, with Ctrl+C and Ctrl+Z as plain bytes
/// instead of signals. Only one terminal mode is held at a time: entering while
/// another guard holds the same terminal gives a guard that changes nothing.
class RawMode {
 public:
  /// Fails when `fd` is not a terminal.
  static Result<RawMode> Enter(int fd, RawModeOptions options = {});
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  /// Puts the terminal back now (safe to call more than once, from any thread).
  void Restore();

 private:
  RawMode() = default;
  bool owns_ = false;
};

/// Echo off for reading a secret; line editing and Ctrl+C work as usual.
class EchoOff {
 public:
  static Result<EchoOff> Enter(int fd);
  EchoOff(EchoOff&& other) noexcept;
  EchoOff& operator=(EchoOff&&) = delete;
  EchoOff(const EchoOff&) = delete;
  ~EchoOff();
  void Restore();

 private:
  EchoOff() = default;
  bool owns_ = false;
};

/// Routes SIGINT, SIGTERM and SIGHUP to a pipe while it exists, so a thread
/// can clean up (remove temporary files, restore the terminal) before the
/// process ends. The terminal is still restored inside the handler. One at a time.
class SignalPipe {
 public:
  static Result<std::unique_ptr<SignalPipe>> Open();
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  /// Becomes readable when a signal arrived.
  int ReadFd() const { return readFd_; }
  /// The number of a signal that arrived, or 0; does not block.
  int Take();

 private:
  SignalPipe(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_;
  int writeFd_;
};

/// Ends the process the way `sig` would have without any handler (after the
/// caller has cleaned up), so the parent sees the signal, not an exit status.
[[noreturn]] void DieBySignal(int sig);

}  // namespace nimbrel::tui
