#include "pkg/tui/rawmode.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace nimbrel::tui {
namespace {

// What the signal handlers read. Plain globals and lock-free atomics only:
// a handler may run at any moment on any thread.
termios gSaved{};
std::atomic<int> gSavedFd{-1};
std::atomic<int> gNotifyFd{-1};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction gPrevious[NSIG];
bool gInstalled[NSIG];
int gUsers = 0;      // guards and pipes that need the handlers; under gMu
std::mutex gMu;      // handler installation
std::mutex gTakeMu;  // taking the terminal

void restoreNow() {
  int fd = gSavedFd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &gSaved);
}

void onSignal(int sig) {
  int savedErrno = errno;
  restoreNow();
  int notify = gNotifyFd.load();
  if (notify >= 0 && sig != SIGQUIT) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = write(notify, &b, 1);
    (void)ignored;
    errno = savedErrno;
    return;
  }
  // Nobody to hand it to: behave as before we were installed.
  sigaction(sig, &gPrevious[sig], nullptr);
  raise(sig);  // delivered as soon as this handler returns
  errno = savedErrno;
}

void atExit() { restoreNow(); }

// Installs the handlers for the first user, restores the old ones after the last.
void acquireHandlers() {
  std::lock_guard lock(gMu);
  static bool atexitRegistered = false;
  if (!atexitRegistered) {
    std::atexit(atExit);
    atexitRegistered = true;
  }
  if (gUsers++ > 0) return;
  for (int sig : kSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // A signal the parent asked us to ignore (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) {
      gInstalled[sig] = false;
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    gPrevious[sig] = old;
    sigaction(sig, &sa, nullptr);
    gInstalled[sig] = true;
  }
}

void releaseHandlers() {
  std::lock_guard lock(gMu);
  if (--gUsers > 0) return;
  for (int sig : kSignals) {
    if (gInstalled[sig]) sigaction(sig, &gPrevious[sig], nullptr);
    gInstalled[sig] = false;
  }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Saves the terminal's mode, installs the handlers and applies `change`.
// False (nothing changed) when another guard already holds a terminal.
Result<bool> takeTerminal(int fd, void (*change)(termios&, bool), bool flag) {
  if (!isatty(fd)) return Fail("not a terminal");
  std::lock_guard lock(gTakeMu);
  if (gSavedFd.load() >= 0) return false;
  termios original{};
  if (tcgetattr(fd, &original) != 0) return Fail(errnoText("reading terminal mode"));
  gSaved = original;  // written before the descriptor is published to the handlers
  acquireHandlers();
  gSavedFd.store(fd);
  termios changed = original;
  change(changed, flag);
  if (tcsetattr(fd, TCSANOW, &changed) != 0) {
    std::string err = errnoText("setting terminal mode");
    gSavedFd.store(-1);
    releaseHandlers();
    return Fail(err);
  }
  return true;
}

void giveBackTerminal(bool& owns) {
  if (!owns) return;
  owns = false;
  restoreNow();
  releaseHandlers();
}

void makeRaw(termios& t, bool keepOutput) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  if (!keepOutput) t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void makeNoEcho(termios& t, bool) {
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ICANON;
}

}  // namespace

Result<RawMode> RawMode::Enter(int fd, RawModeOptions options) {
  auto took = takeTerminal(fd, makeRaw, options.keepOutputProcessing);
  if (!took) return Fail(took.error());
  RawMode guard;
  guard.owns_ = *took;
  return guard;
}

RawMode::RawMode(RawMode&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    Restore();
    owns_ = other.owns_;
    other.owns_ = false;
  }
  return *this;
}

RawMode::~RawMode() { Restore(); }

void RawMode::Restore() { giveBackTerminal(owns_); }

Result<EchoOff> EchoOff::Enter(int fd) {
  auto took = takeTerminal(fd, makeNoEcho, false);
  if (!took) return Fail(took.error());
  EchoOff guard;
  guard.owns_ = *took;
  return guard;
}

EchoOff::EchoOff(EchoOff&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }

EchoOff::~EchoOff() { Restore(); }

void EchoOff::Restore() { giveBackTerminal(owns_); }

Result<std::unique_ptr<SignalPipe>> SignalPipe::Open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(errnoText("creating signal pipe"));
  int expected = -1;
  if (!gNotifyFd.compare_exchange_strong(expected, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return Fail("signals are already being watched");
  }
  acquireHandlers();
  return std::unique_ptr<SignalPipe>(new SignalPipe(fds[0], fds[1]));
}

SignalPipe::~SignalPipe() {
  gNotifyFd.store(-1);
  releaseHandlers();
  close(readFd_);
  close(writeFd_);
}

int SignalPipe::Take() {
  unsigned char b = 0;
  return read(readFd_, &b, 1) == 1 ? b : 0;
}

void DieBySignal(int sig) {
  restoreNow();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);  // only reached if the signal could not end the process
}

}  // namespace nimbrel::tui
