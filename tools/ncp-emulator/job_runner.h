#pragma once
// Runs one shell command in its own process group and hands its output over
// line by line as it appears. The group is killed when the command ends (no
// stray background processes), when the time limit passes, or on cancel.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::emulator {

struct RunSpec {
  std::string command;            ///< run as /bin/sh -c command
  std::filesystem::path cwd;
  std::vector<std::string> env;   ///< the whole environment, "NAME=value"
  std::chrono::steady_clock::time_point deadline;
};

enum class EndReason { kExited, kSignaled, kTimedOut, kCancelled, kSpawnFailed };

struct RunOutcome {
  EndReason reason = EndReason::kExited;
  int exitCode = -1;  ///< kExited
  int signal = 0;     ///< kSignaled
  std::string error;  ///< kSpawnFailed
};

/// Gets each output line (stdout and stderr merged, without the line feed);
/// returning false cancels the command (the reader went away).
using LineFn = std::function<bool(std::string_view)>;
/// Asked several times a second; true cancels the command.
using CancelFn = std::function<bool()>;

RunOutcome RunCommand(const RunSpec& spec, const LineFn& onLine, const CancelFn& cancelled);

}  // namespace nimbrel::emulator
