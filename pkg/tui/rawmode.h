#pragma once
// Terminal modes that must always be undone: raw keyboard input and echo off.
// A guard restores the saved mode when it goes away, at process exit, and
// first thing on SIGINT, SIGTERM, SIGHUP or SIGQUIT (a restore hook of the
// interrupt handler), so a crash or a kill never leaves the user's terminal
// without echo.

#include "lib/errors/errors.h"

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


}  // namespace nimbrel::tui
