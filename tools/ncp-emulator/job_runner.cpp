/*
 * Starts /bin/sh as the leader of a new process group with stdout and stderr on one pipe, then
 * loops: drain the pipe into the line splitter, check for the child's exit, check for cancel and
 * deadline. Stopping goes in two steps, SIGTERM to the group and SIGKILL after a grace period, and
 * the first stop reason found is the one reported. The child is reaped only after the last kill of
 * the group, because the group id is the child's pid and must stay taken until then. The line
 * callback runs on the calling thread, which is blocked until the command ends.
 */
#include "tools/ncp-emulator/job_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace nimbrel::emulator {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxLine = 16 * 1024;  // longer output lines are cut into pieces
constexpr auto kKillGrace = std::chrono::seconds(3);

class LineSplitter {
 public:
  explicit LineSplitter(const LineFn& fn) : fn_(fn) {}
  bool Feed(const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (data[i] == '\n') {
        if (!emit()) return false;
      } else {
        buf_ += data[i];
        if (buf_.size() >= kMaxLine && !emit()) return false;
      }
    }
    return true;
  }
  bool Flush() { return buf_.empty() || emit(); }

 private:
  bool emit() {
    // Drops one carriage return, so CRLF output gives the same lines as LF output.
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    bool ok = fn_(buf_);
    buf_.clear();
    return ok;
  }
  const LineFn& fn_;
  std::string buf_;
};

// True once the child has exited; it stays a zombie (not reaped) so its process
// group id cannot be reused before the group is killed.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when nothing has exited yet and leaves si_pid at 0, so the
  // pid is compared as well.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

RunOutcome RunCommand(const RunSpec& spec, const LineFn& onLine, const CancelFn& cancelled) {
  RunOutcome outcome;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    outcome.reason = EndReason::kSpawnFailed;
    outcome.error = fmt::format("cannot make a pipe: {}", std::strerror(errno));
    return outcome;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack the close-on-exec flag of the pipe, so they survive into the
  // shell.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no server sockets in the job

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string command = spec.command;
  char sh[] = "sh";
  char dashC[] = "-c";
  char* argv[] = {sh, dashC, command.data(), nullptr};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    outcome.reason = EndReason::kSpawnFailed;
    outcome.error = fmt::format("cannot start /bin/sh in {}: {}", spec.cwd.string(), std::strerror(rc));
    return outcome;
  }
  // Reads must not block, as the loop reads until the pipe is empty and still has to get to its
  // other checks.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  LineSplitter lines(onLine);
  bool readerGone = false;
  bool pipeOpen = true;
  bool exited = false;
  std::optional<EndReason> stopReason;
  Clock::time_point killAt{};
  char buf[64 * 1024];

  for (;;) {
    if (pipeOpen) {
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, exited ? 50 : 200);
      // Bounded so a flood of output cannot starve the cancel and time checks.
      for (int round = 0; round < 16; ++round) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
          // After the reader is gone the output is still read and dropped, so the command cannot
          // hang on a full pipe while it handles SIGTERM.
          if (!readerGone && !lines.Feed(buf, static_cast<size_t>(n))) readerGone = true;
          continue;
        }
        if (n == 0) {
          pipeOpen = false;
        } else if (errno == EINTR) {
          continue;
        }
        break;
      }
    } else if (!exited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (exited) break;  // one more read after the exit picked up what was left
    exited = hasExited(pid);
    if (exited) continue;

    if (!stopReason) {
      // A cancel wins over a deadline that passed in the same round.
      if (readerGone || cancelled()) stopReason = EndReason::kCancelled;
      else if (Clock::now() >= spec.deadline) stopReason = EndReason::kTimedOut;
      if (stopReason) {
        ::kill(-pid, SIGTERM);
        killAt = Clock::now() + kKillGrace;
      }
    } else if (Clock::now() >= killAt) {
      ::kill(-pid, SIGKILL);
      // Makes the SIGKILL a one-time step, since no later clock reading reaches this value.
      killAt = Clock::time_point::max();
    }
  }
  // Background processes the command left behind end with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // The last line may lack a line feed and would otherwise be lost.
  if (!readerGone) lines.Flush();

  if (stopReason) {
    outcome.reason = *stopReason;
  } else if (WIFEXITED(status)) {
    outcome.reason = EndReason::kExited;
    outcome.exitCode = WEXITSTATUS(status);
  } else {
    outcome.reason = EndReason::kSignaled;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return outcome;
}

}  // namespace nimbrel::emulator
