#pragma once
// Runs the built nimbrel binary (or any program) the way a user meets it: a
// fresh process with a controlled environment, a working directory, optional
// standard input, and a timeout that kills the whole process group.
//
// The environment starts from a minimal base, never from the test's own:
//   PATH, HOME=<home>, TMPDIR=<tmpDir>, LANG=C.UTF-8, TZ=UTC,
//   NO_COLOR=1 only when noColor is set, ASAN/UBSAN/LSAN_OPTIONS passed through,
// then RunOptions::env on top. Everything else (SSL_CERT_FILE, SSL_CERT_DIR,
// NCP_URL, LOG_LEVEL, TERM, COLUMNS, ...) is unset unless a test sets it.

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tempdir.h"

namespace nimbrel::testing {

/// Path of the nimbrel binary under test.
std::string NimbrelBinary();

struct RunOptions {
  std::vector<std::string> args;             ///< arguments after the program name
  std::filesystem::path workDir;             ///< empty: the test's current directory
  std::filesystem::path home;                ///< HOME; empty: unset
  std::filesystem::path tmpDir;              ///< TMPDIR; empty: unset
  std::map<std::string, std::string> env;    ///< added last; overrides the base
  bool noColor = false;                      ///< export NO_COLOR=1
  std::optional<std::string> stdinData;      ///< fed to standard input; else /dev/null
  std::chrono::milliseconds timeout{60000};  ///< then the process group is killed
};

struct RunResult {
  int exitCode = -1;     ///< exit status; -1 when a signal ended the process
  int termSignal = 0;    ///< the signal that ended it, else 0
  bool timedOut = false; ///< killed by the harness after the timeout
  std::string out;       ///< everything written to standard output
  std::string err;       ///< everything written to standard error

  /// Exit status and both streams, for assertion messages.
  std::string Describe() const;
};
void PrintTo(const RunResult& r, std::ostream* os);
/// Lets tests write `EXPECT_EQ(r.exitCode, 0) << r;`.
std::ostream& operator<<(std::ostream& os, const RunResult& r);

/// Runs the nimbrel binary with the options and waits for it.
RunResult RunNimbrel(const RunOptions& options);
/// Runs any program (absolute path, or a name looked up in the base PATH).
RunResult RunProgram(const std::string& program, const RunOptions& options);

namespace detail {
/// The environment block for a child (NAME=value strings), built as above.
std::vector<std::string> BuildEnvironment(const RunOptions& options, bool terminal);
/// Resolves a program name against the base PATH when it has no '/'.
std::string ResolveProgram(const std::string& program);
/// Restores default signal handling and an empty mask (the test process may
/// ignore SIGPIPE or SIGINT); async-signal-safe, for use between fork and exec.
void ResetSignalsInChild();
/// Sets the outcome fields of a result from a wait status.
void FillStatus(RunResult& result, int status);
/// Time left until `deadline`, never negative.
std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point deadline);

/// A started child that leads its own process group: the one process core
/// under both the pipe harness (Process) and the terminal harness (PtyProcess).
class Child {
 public:
  /// Forks; in the child it connects the standard streams and returns 0, in
  /// the parent it returns the pid (negative on failure). Only
  /// async-signal-safe calls may run on the child's side.
  using ForkFn = pid_t (*)(void* context);

  /// Starts `program` with the arguments, environment and working directory
  /// of `options`. Throws when it cannot be started, after reaping it.
  static Child Spawn(const std::string& program, const RunOptions& options, bool terminal, ForkFn fork,
                     void* context);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  ~Child() { KillGroupAndReap(); }

  pid_t pid() const { return pid_; }
  bool Reaped() const { return reaped_ || pid_ <= 0; }
  int Status() const { return status_; }
  /// True once the child has ended. The zombie is left in place, so its
  /// process group id cannot be reused before KillGroupAndReap.
  bool Exited() const;
  /// Sends a signal to the child or to its whole process group.
  void Signal(int sig, bool wholeGroup) const;
  /// Kills the group (anything the program left running in it too) and reaps.
  void KillGroupAndReap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};
}  // namespace detail

/// A program running in the background, for tests that interact with it
/// while it runs (write to its input, interrupt it). Its standard input is a
/// pipe that stays open until CloseStdin (options.stdinData, if given, is
/// written first). Destroying it kills the process group and reaps it.
class Process {
 public:
  enum class Stream { Out, Err, Any };

  static Process Start(const std::string& program, const RunOptions& options);
  static Process StartNimbrel(const RunOptions& options) { return Start(NimbrelBinary(), options); }

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t pid() const { return child_.pid(); }
  /// Queues bytes for standard input (written as the process reads them).
  void WriteStdin(std::string_view data);
  /// Closes standard input once the queued bytes are written.
  void CloseStdin();
  /// Sends a signal to the process, or to its whole process group (as a
  /// terminal does for Ctrl-C).
  void Signal(int sig, bool wholeGroup = false);
  /// Reads output until `text` appears on the stream; false after the timeout
  /// or when the process ends without printing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     Stream stream = Stream::Any);
  /// What the process has printed so far.
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  /// True once the process has ended (its output may still be unread).
  bool Exited();
  /// Closes standard input (after the queued bytes), waits for the end
  /// (killing the group after the timeout; any processes it left behind in
  /// its group are killed too) and returns the outcome with all the output.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  Process() = default;
  static Process startImpl(const std::string& program, const RunOptions& options, bool stdinPipe);
  friend RunResult RunProgram(const std::string& program, const RunOptions& options);
  // Moves bytes between the pipes and the buffers for at most `slice`.
  void pump(std::chrono::milliseconds slice);
  void flushStdin();
  void closeStdinNow();

  detail::Child child_;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool closeStdinWhenFlushed_ = false;
  bool timedOut_ = false;
  std::string pendingIn_;
  std::string out_;
  std::string err_;
};

/// A temporary tree for one test: home/, work/ (the working directory) and
/// tmp/ (TMPDIR), all removed afterwards. NCP_URL and AIML_URL point at a
/// closed loopback port unless a test sets them, so nothing reaches a real
/// server by accident.
class Sandbox {
 public:
  Sandbox();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path work() const { return root() / "work"; }
  std::filesystem::path tmp() const { return root() / "tmp"; }
  std::filesystem::path ConfigPath() const { return home() / ".nimbrel" / "config"; }

  /// Variables added to every run (override the base; may be edited freely).
  std::map<std::string, std::string> env;
  /// Export NO_COLOR=1 to every run.
  bool noColor = false;

  /// Options for a run of `args` in this sandbox, to adjust before Run.
  RunOptions Options(std::vector<std::string> args = {}) const;
  /// Runs nimbrel with the arguments in this sandbox.
  RunResult Run(const std::vector<std::string>& args) const { return RunNimbrel(Options(args)); }
  RunResult Run(const RunOptions& options) const { return RunNimbrel(options); }
  template <class... Args>
    requires(std::convertible_to<Args, std::string_view> && ...)
  RunResult Run(Args&&... args) const {
    return Run(std::vector<std::string>{std::string(std::string_view(args))...});
  }
  /// Runs nimbrel with `input` on standard input.
  RunResult RunWithInput(std::string input, const std::vector<std::string>& args) const;
  /// Starts nimbrel in the background (see Process).
  Process Start(const std::vector<std::string>& args) const { return Process::StartNimbrel(Options(args)); }

  /// Writes $HOME/.nimbrel/config as given (directory 0700, file 0600).
  void WriteConfig(const std::string& json) const;
  /// The configuration file's content; empty when it does not exist.
  std::string ReadConfig() const;
  bool HasConfig() const;
  /// Writes a file below work/ (parents created) and returns its path.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& content) const;
  /// Reads a file below the sandbox root; empty when missing.
  std::string ReadFile(const std::string& relative) const { return dir_.Read(relative); }

 private:
  TempDir dir_;
};



}  // namespace nimbrel::testing
