/*
 * Runs a program in a controlled environment, collects its output and reports how it ended.
 * Child::Spawn does the fork and exec for any harness that supplies its own fork step, and the
 * Child keeps the process until KillGroupAndReap collects its status. Process adds pipes: input
 * queues in pendingIn_, and pump(), called in slices by WaitForOutput and Wait, moves bytes both
 * ways. RunProgram joins these into a single run, and Sandbox provides the directories, variables
 * and configuration file for it.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::string basePath() {
  // An empty PATH counts as unset. ResolveProgram searches this same value, so lookup and child
  // agree unless options.env gives the child another PATH.
  const char* path = std::getenv("PATH");
  return path != nullptr && *path != '\0' ? path : kDefaultPath;
}

// Writing to a child that has gone must fail with EPIPE, not end the test.
void ignoreSigpipe() {
  // The static makes this happen once, at the first Spawn, and it holds for the whole test process
  // from then on.
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void closeFd(int& fd) {
  // Leaves -1 behind, which the methods read as closed, so closing twice does no harm.
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string NimbrelBinary() { return NIMBREL_BINARY; }

namespace detail {

std::vector<std::string> BuildEnvironment(const RunOptions& options, bool terminal) {
  // Starts empty instead of copying the test's environment, so results do not depend on the
  // machine's other variables. Later assignments win, and options.env comes last so that a test
  // can override each of the defaults.
  std::map<std::string, std::string> env;
  env["PATH"] = basePath();
  if (!options.home.empty()) env["HOME"] = options.home.string();
  if (!options.tmpDir.empty()) env["TMPDIR"] = options.tmpDir.string();
  env["LANG"] = "C.UTF-8";
  env["TZ"] = "UTC";
  if (options.noColor) env["NO_COLOR"] = "1";
  if (terminal) env["TERM"] = "xterm-256color";
  // The binary under test is built with sanitizers; keep their settings.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  for (const auto& [name, value] : options.env) env[name] = value;

  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::string ResolveProgram(const std::string& program) {
  // A name with a slash skips the search. If it is relative, it counts from workDir, because the
  // child changes directory before it calls execve.
  if (program.find('/') != std::string::npos) return program;
  const std::string path = basePath();
  size_t start = 0;
  // The <= lets an empty last entry count as the current directory. For "/bin:" the first round
  // tries /bin, start becomes 5, equal to the size, and the second round tries ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Nothing matched. execve does no PATH search of its own, so a missing program shows up there as
  // an error that Spawn reports.
  return program;
}

void ResetSignalsInChild() {
  // Ignored signals and the signal mask survive exec. Without this the program would inherit the
  // ignored SIGPIPE from ignoreSigpipe() and behave differently from a normal start.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void FillStatus(RunResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    result.termSignal = 0;
  } else if (WIFSIGNALED(status)) {
    // A real exit status lies between 0 and 255, so -1 cannot be mistaken for one. Exit code 3
    // gives 3 and signal 0; death by SIGKILL gives -1 and signal 9.
    result.exitCode = -1;
    result.termSignal = WTERMSIG(status);
  }
}

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  // Clamped at zero because poll() waits forever on a negative timeout. Fractions are cut off, so
  // less than 1 ms left already counts as expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

namespace {
// Why the child could not exec, sent back through a close-on-exec pipe.
struct ExecFailure {
  int stage;  // 0: chdir, 1: exec
  int err;
};
}  // namespace

Child Child::Spawn(const std::string& program, const RunOptions& options, bool terminal, ForkFn forkFn,
                   void* context) {
  // Spawn returns only after the exec has succeeded. The child reports a failure through execPipe,
  // and a successful exec closes its write end, so the parent reads either a whole ExecFailure or
  // end of file.
  ignoreSigpipe();
  const std::string path = ResolveProgram(program);

  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls may run between fork and exec.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into argStrings, so they are taken once it is complete; a vector that grows
  // may move its strings. envStrings follows the same rule.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = BuildEnvironment(options, terminal);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string workDir = options.workDir.string();

  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = forkFn(context);
  if (pid < 0) {
    // Saved first, since the close calls may change errno.
    const int err = errno;
    close(execPipe[0]);
    close(execPipe[1]);
    throw std::runtime_error(fmt::format("fork failed: {}", std::strerror(err)));
  }
  if (pid == 0) {
    ResetSignalsInChild();
    ExecFailure failure{0, 0};
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) {
      failure = {0, errno};
    } else {
      execve(path.c_str(), argv.data(), envp.data());
      failure = {1, errno};
    }
    ssize_t ignored = write(execPipe[1], &failure, sizeof failure);
    (void)ignored;
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process, which would otherwise run or be printed twice.
    _exit(127);
  }
  // The parent's copy of the write end has to go before the read, or end of file would never come.
  close(execPipe[1]);

  Child child;
  child.pid_ = pid;
  ExecFailure failure{};
  ssize_t n;
  do n = read(execPipe[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  close(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // The child has failed but still has to be reaped, or it would remain as a zombie.
    child.KillGroupAndReap();
    throw std::runtime_error(failure.stage == 0
                                 ? fmt::format("cannot change to {}: {}", workDir, std::strerror(failure.err))
                                 : fmt::format("cannot run {}: {}", program, std::strerror(failure.err)));
  }
  return child;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
  // Only one Child may hold the process; the source must not kill or reap it any more.
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Assigning ends the process held so far, so it is not left running without an owner.
    KillGroupAndReap();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool Child::Exited() const {
  if (Reaped()) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, which keeps its pid and group number reserved until
  // KillGroupAndReap signals them. With WNOHANG and nothing to report, si_pid stays 0 and the
  // answer is false. An error counts as exited, so waiting loops end.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

void Child::Signal(int sig, bool wholeGroup) const {
  if (Reaped()) return;
  // A negative pid addresses the process group, which requires the fork step to have made the
  // child its leader. After reaping, the number may belong to someone else, hence the check above.
  kill(wholeGroup ? -pid_ : pid_, sig);
}

void Child::KillGroupAndReap() {
  if (Reaped()) return;
  // The group is signalled before waitpid, while the unreaped child still reserves its number. A
  // child that had already exited keeps its own status, so Wait can call this after a normal end
  // and still report the real exit code.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace detail

std::string RunResult::Describe() const {
  std::string head;
  // Checked first, because a child killed at the timeout also has a termination signal.
  if (timedOut) head = "timed out (killed)";
  else if (termSignal != 0) head = fmt::format("killed by signal {} ({})", termSignal, strsignal(termSignal));
  else head = fmt::format("exit code {}", exitCode);
  return fmt::format("{}\n--- stdout ---\n{}\n--- stderr ---\n{}", head, out, err);
}

void PrintTo(const RunResult& r, std::ostream* os) { *os << r.Describe(); }

std::ostream& operator<<(std::ostream& os, const RunResult& r) { return os << r.Describe(); }

namespace {
// The pipe harness's fork: the child leads a new process group and gets the
// pipes as its standard streams.
struct PipeEnds {
  int in, out, err;
};
pid_t forkWithPipes(void* context) {
  const auto* ends = static_cast<const PipeEnds*>(context);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // The copies made by dup2 lose close-on-exec, so just these three stay open in the program
    // while the original pipe ends close at exec.
    dup2(ends->in, 0);
    dup2(ends->out, 1);
    dup2(ends->err, 2);
  } else if (pid > 0) {
    setpgid(pid, pid);  // also from here, so the group exists before any signal is sent
  }
  return pid;
}
}  // namespace

Process Process::startImpl(const std::string& program, const RunOptions& options, bool stdinPipe) {
  int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
  if (stdinPipe) {
    if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  } else {
    // Reading from /dev/null gives end of file at once. inPipe[1] stays -1, so the Process has no
    // input to write to.
    inPipe[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (inPipe[0] < 0) throw std::runtime_error("cannot open /dev/null");
  }
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  Process p;
  // p takes the parent's ends before Spawn, so its destructor closes them if Spawn throws.
  p.inFd_ = inPipe[1];
  p.outFd_ = outPipe[0];
  p.errFd_ = errPipe[0];
  PipeEnds ends{inPipe[0], outPipe[1], errPipe[1]};
  auto closeChildEnds = [&] {
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
  };
  try {
    p.child_ = detail::Child::Spawn(program, options, /*terminal=*/false, forkWithPipes, &ends);
  } catch (...) {
    closeChildEnds();
    throw;
  }
  // The parent must drop its copies of the child's ends; an output pipe reaches end of file only
  // when every write end is closed.
  closeChildEnds();
  // Set on the parent's ends only, so the program still sees ordinary blocking pipes.
  for (int fd : {p.inFd_, p.outFd_, p.errFd_})
    if (fd >= 0) setNonBlocking(fd);
  return p;
}

Process Process::Start(const std::string& program, const RunOptions& options) {
  Process p = startImpl(program, options, /*stdinPipe=*/true);
  // Input stays open after this, so a test can write more; CloseStdin or Wait ends it.
  if (options.stdinData) p.WriteStdin(*options.stdinData);
  return p;
}

Process::Process(Process&& other) noexcept
    : child_(std::move(other.child_)),
      inFd_(other.inFd_),
      outFd_(other.outFd_),
      errFd_(other.errFd_),
      closeStdinWhenFlushed_(other.closeStdinWhenFlushed_),
      timedOut_(other.timedOut_),
      pendingIn_(std::move(other.pendingIn_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  other.inFd_ = other.outFd_ = other.errFd_ = -1;
}

Process::~Process() {
  child_.KillGroupAndReap();
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

void Process::WriteStdin(std::string_view data) {
  // Data written after stdin has closed is dropped without an error.
  if (inFd_ < 0) return;
  pendingIn_.append(data);
  flushStdin();
}

void Process::CloseStdin() {
  // The close waits for queued data. If the pipe is full now, a later pump() writes the rest and
  // flushStdin() then closes it, so the child gets all its input before end of file.
  closeStdinWhenFlushed_ = true;
  flushStdin();
}

void Process::closeStdinNow() {
  pendingIn_.clear();
  closeFd(inFd_);
}

void Process::flushStdin() {
  while (inFd_ >= 0 && !pendingIn_.empty()) {
    const ssize_t n = write(inFd_, pendingIn_.data(), pendingIn_.size());
    if (n > 0) {
      pendingIn_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;  // the pipe is full; pump() writes the rest as the child reads
    } else {
      closeStdinNow();  // the child closed its end
      return;
    }
  }
  if (closeStdinWhenFlushed_ && pendingIn_.empty()) closeFd(inFd_);
}

void Process::Signal(int sig, bool wholeGroup) { child_.Signal(sig, wholeGroup); }

void Process::pump(std::chrono::milliseconds slice) {
  pollfd fds[3];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  // Watched only while data is queued, as an idle pipe with room would end every poll at once. It
  // is also the last entry, so flushStdin() closing inFd_ does not upset the comparisons for the
  // output pipes.
  if (inFd_ >= 0 && !pendingIn_.empty()) fds[n++] = {inFd_, POLLOUT, 0};
  if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(slice.count())) <= 0) return;

  for (int i = 0; i < n; ++i) {
    // A hang-up sets revents even without new data, so the read below runs and sees the end of the
    // pipe.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == inFd_) {
      flushStdin();
      continue;
    }
    int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
    std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
    char buf[65536];
    for (;;) {
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        // Zero means every writer has closed its end; EAGAIN means the pipe is just empty for now
        // and stays open.
        if (got == 0 || errno != EAGAIN) closeFd(fd);
        break;
      }
    }
  }
}

bool Process::Exited() { return child_.Exited(); }

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout, Stream stream) {
  const auto deadline = Clock::now() + timeout;
  // Searches everything collected since the start, so text that matched in an earlier call matches
  // again.
  auto found = [&] {
    return (stream != Stream::Err && out_.find(text) != std::string::npos) ||
           (stream != Stream::Out && err_.find(text) != std::string::npos);
  };
  for (;;) {
    if (found()) return true;
    if (outFd_ < 0 && errFd_ < 0) return false;  // nothing more can come
    if (detail::Remaining(deadline).count() == 0) return false;
    pump(std::min(detail::Remaining(deadline), std::chrono::milliseconds(50)));
  }
}

RunResult Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Comes first because a program that reads its input to the end would otherwise not finish.
  CloseStdin();
  while (!child_.Reaped()) {
    if (child_.Exited()) {
      // Reap, after ending anything it left running in its group (a
      // leftover holding the pipes open would otherwise stall the reads).
      child_.KillGroupAndReap();
      break;
    }
    if (detail::Remaining(deadline).count() == 0) {
      timedOut_ = true;
      child_.KillGroupAndReap();
      break;
    }
    // A child may close its outputs and run on. pump() would then have nothing to watch and sleep
    // its whole 20 ms slice; the 2 ms sleep notices the exit sooner.
    const bool reading = outFd_ >= 0 || errFd_ >= 0 || (inFd_ >= 0 && !pendingIn_.empty());
    if (reading) pump(std::min(detail::Remaining(deadline), std::chrono::milliseconds(20)));
    else usleep(2000);
  }
  // Drain what is left; a process that escaped the group may still hold a
  // pipe open, so this too is bounded.
  const auto drainDeadline = std::max(deadline, Clock::now() + std::chrono::seconds(2));
  while ((outFd_ >= 0 || errFd_ >= 0) && detail::Remaining(drainDeadline).count() > 0)
    pump(std::min(detail::Remaining(drainDeadline), std::chrono::milliseconds(50)));
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);

  RunResult result;
  detail::FillStatus(result, child_.Status());
  result.timedOut = timedOut_;
  result.out = out_;
  result.err = err_;
  return result;
}

RunResult RunProgram(const std::string& program, const RunOptions& options) {
  // Without stdinData the program reads /dev/null; with an empty string it gets a pipe that Wait
  // closes at once.
  Process p = Process::startImpl(program, options, /*stdinPipe=*/options.stdinData.has_value());
  // Writes just what fits in the pipe. Wait sends the rest while it reads the output, so large
  // input and large output cannot block each other.
  if (options.stdinData) p.WriteStdin(*options.stdinData);
  return p.Wait(options.timeout);
}

RunResult RunNimbrel(const RunOptions& options) { return RunProgram(NimbrelBinary(), options); }

Sandbox::Sandbox() {
  // The directories must exist before a run, since Spawn throws when it cannot change to workDir.
  for (const char* sub : {"home", "work", "tmp"}) fs::create_directories(root() / sub);
  // A closed port on loopback: a test that forgets its fake server fails
  // fast instead of talking to a real one.
  env["NCP_URL"] = "http://127.0.0.1:9";
  env["AIML_URL"] = "http://127.0.0.1:9";
}

RunOptions Sandbox::Options(std::vector<std::string> args) const {
  RunOptions o;
  o.args = std::move(args);
  o.workDir = work();
  o.home = home();
  o.tmpDir = tmp();
  // Copied at the time of the call; later changes to the sandbox's env do not reach options
  // already made.
  o.env = env;
  o.noColor = noColor;
  return o;
}

RunResult Sandbox::RunWithInput(std::string input, const std::vector<std::string>& args) const {
  RunOptions o = Options(args);
  o.stdinData = std::move(input);
  return RunNimbrel(o);
}

void Sandbox::WriteConfig(const std::string& json) const {
  const fs::path dir = ConfigPath().parent_path();
  fs::create_directories(dir);
  // This call and the one on the file replace the mode outright, giving 0700 and 0600 whatever the
  // umask. A test that wants other permissions has to set them after WriteConfig.
  fs::permissions(dir, fs::perms::owner_all);
  {
    std::ofstream f(ConfigPath(), std::ios::binary | std::ios::trunc);
    f << json;
    if (!f) throw std::runtime_error("cannot write " + ConfigPath().string());
  }
  fs::permissions(ConfigPath(), fs::perms::owner_read | fs::perms::owner_write);
}

// The path is spelled out here while WriteConfig and HasConfig use ConfigPath(); both must keep
// naming the same file.
std::string Sandbox::ReadConfig() const { return dir_.Read("home/.nimbrel/config"); }

bool Sandbox::HasConfig() const { return fs::exists(ConfigPath()); }

fs::path Sandbox::WriteFile(const std::string& relative, const std::string& content) const {
  return dir_.Write("work/" + relative, content);
}

}  // namespace nimbrel::testing
