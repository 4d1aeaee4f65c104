#include "tests/support/pty.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Strips escape sequences; when `rawIndex` is given it receives, for every
// kept character, its offset in `text`.
std::string strip(std::string_view text, std::vector<size_t>* rawIndex) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  auto keep = [&](size_t at) {
    out.push_back(text[at]);
    if (rawIndex) rawIndex->push_back(at);
  };
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      keep(i++);
      continue;
    }
    if (i + 1 >= text.size()) break;  // a sequence still arriving
    const char kind = text[i + 1];
    size_t j = i + 2;
    if (kind == '[') {  // CSI: parameters, intermediates, one final byte
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f)
        ++j;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x2f)
        ++j;
      i = j < text.size() ? j + 1 : text.size();
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // OSC and other strings: up to BEL or ESC '\'
      while (j < text.size() && text[j] != '\x07' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\'))
        ++j;
      if (j >= text.size()) i = text.size();
      else i = text[j] == '\x07' ? j + 1 : j + 2;
    } else {  // ESC, intermediates, final byte (ESC ( B, ESC 7, ESC =)
      j = i + 1;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x2f)
        ++j;
      i = j < text.size() ? j + 1 : text.size();
    }
  }
  return out;
}

struct ExecFailure {
  int stage;  // 0: chdir, 1: exec
  int err;
};

}  // namespace

std::string KeySequence(Key key) {
  switch (key) {
    case Key::Enter: return "\r";
    case Key::Esc: return "\x1b";
    case Key::CtrlC: return "\x03";
    case Key::CtrlD: return "\x04";
    case Key::Tab: return "\t";
    case Key::Backspace: return "\x7f";
    case Key::Up: return "\x1b[A";
    case Key::Down: return "\x1b[B";
    case Key::Right: return "\x1b[C";
    case Key::Left: return "\x1b[D";
  }
  return "";
}

std::string StripAnsi(std::string_view text) { return strip(text, nullptr); }

PtyProcess PtyProcess::Start(const std::string& program, const RunOptions& options, TerminalSize size) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string path = detail::ResolveProgram(program);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = detail::BuildEnvironment(options, /*terminal=*/true);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string workDir = options.workDir.string();

  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  int master = -1;
  // forkpty makes the child a session leader with the terminal as its
  // controlling terminal, so Ctrl-C typed on it reaches the child's group.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error(fmt::format("forkpty failed: {}", std::strerror(errno)));
  if (pid == 0) {
    detail::ResetSignalsInChild();
    ExecFailure failure{0, 0};
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) {
      failure = {0, errno};
    } else {
      execve(path.c_str(), argv.data(), envp.data());
      failure = {1, errno};
    }
    ssize_t ignored = write(execPipe[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  close(execPipe[1]);
  fcntl(master, F_SETFD, FD_CLOEXEC);

  PtyProcess p;
  p.pid_ = pid;
  p.master_ = master;
  ExecFailure failure{};
  ssize_t n;
  do n = read(execPipe[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  close(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    p.killAndReap();
    throw std::runtime_error(failure.stage == 0
                                 ? fmt::format("cannot change to {}: {}", workDir, std::strerror(failure.err))
                                 : fmt::format("cannot run {}: {}", program, std::strerror(failure.err)));
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  if (options.stdinData) p.Type(*options.stdinData);
  return p;
}

PtyProcess::PtyProcess(PtyProcess&& other) noexcept
    : pid_(other.pid_),
      master_(other.master_),
      reaped_(other.reaped_),
      timedOut_(other.timedOut_),
      status_(other.status_),
      searchFrom_(other.searchFrom_),
      pendingInput_(std::move(other.pendingInput_)),
      output_(std::move(other.output_)) {
  other.pid_ = -1;
  other.master_ = -1;
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) killAndReap();
  if (master_ >= 0) close(master_);
}

void PtyProcess::Type(std::string_view text) {
  pendingInput_.append(text);
  flushInput();
}

void PtyProcess::flushInput() {
  while (master_ >= 0 && !pendingInput_.empty()) {
    const ssize_t n = write(master_, pendingInput_.data(), pendingInput_.size());
    if (n > 0) {
      pendingInput_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;  // the terminal's input queue is full; pump() retries
    } else {
      pendingInput_.clear();
      return;
    }
  }
}

void PtyProcess::Resize(TerminalSize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (master_ >= 0) ioctl(master_, TIOCSWINSZ, &ws);
}

void PtyProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(-pid_, sig);
}

void PtyProcess::pump(std::chrono::milliseconds slice) {
  if (master_ < 0) {
    usleep(static_cast<useconds_t>(std::min<int64_t>(slice.count(), 5) * 1000));
    return;
  }
  pollfd fd{master_, static_cast<short>(POLLIN | (pendingInput_.empty() ? 0 : POLLOUT)), 0};
  if (poll(&fd, 1, static_cast<int>(slice.count())) <= 0) return;
  if (fd.revents & POLLOUT) flushInput();
  char buf[65536];
  for (;;) {
    const ssize_t got = read(master_, buf, sizeof buf);
    if (got > 0) {
      output_.append(buf, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // EIO: every holder of the terminal's other side has closed it.
      if (got == 0 || errno != EAGAIN) {
        close(master_);
        master_ = -1;
      }
      return;
    }
  }
}

bool PtyProcess::exited() {
  if (reaped_ || pid_ <= 0) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

void PtyProcess::killAndReap() {
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool PtyProcess::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string_view unread = std::string_view(output_).substr(searchFrom_);
    if (size_t at = unread.find(text); at != std::string_view::npos) {
      searchFrom_ += at + text.size();
      return true;
    }
    std::vector<size_t> rawIndex;
    const std::string plain = strip(unread, &rawIndex);
    if (size_t at = plain.find(text); at != std::string::npos && !text.empty()) {
      searchFrom_ += rawIndex[at + text.size() - 1] + 1;
      return true;
    }
    if (master_ < 0 || remaining(deadline).count() == 0) return false;
    pump(std::min(remaining(deadline), std::chrono::milliseconds(50)));
  }
}

RunResult PtyProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    if (exited()) {
      killAndReap();  // also ends anything it left running in its session's group
      break;
    }
    if (remaining(deadline).count() == 0) {
      timedOut_ = true;
      killAndReap();
      break;
    }
    pump(std::min(remaining(deadline), std::chrono::milliseconds(20)));
  }
  const auto drainDeadline = std::max(deadline, Clock::now() + std::chrono::seconds(2));
  while (master_ >= 0 && remaining(drainDeadline).count() > 0)
    pump(std::min(remaining(drainDeadline), std::chrono::milliseconds(50)));

  RunResult result;
  detail::FillStatus(result, status_);
  result.timedOut = timedOut_;
  result.out = output_;
  return result;
}

}  // namespace nimbrel::testing
