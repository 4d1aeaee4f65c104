#include "pkg/tui/rawmode.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/errors/errno_text.h"
#include "lib/interrupt/interrupt.h"

namespace nimbrel::tui {
namespace {

// What the signal handlers read. Plain globals and lock-free atomics only:
// a handler may run at any moment on any thread.
termios gSaved{};
std::atomic<int> gSavedFd{-1};

std::mutex gTakeMu;  // taking the terminal

void restoreNow() {
  int fd = gSavedFd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &gSaved);
}

void atExit() { restoreNow(); }

// While a mode is held, every interrupt puts the terminal back first, and so
// does the end of the process.
void acquireHandlers() {
  static std::once_flag atexitRegistered;
  std::call_once(atexitRegistered, [] { std::atexit(atExit); });
  interrupt::AddRestoreHook(restoreNow);
}

void releaseHandlers() { interrupt::RemoveRestoreHook(restoreNow); }

std::string failedTo(const char* what) { return std::string(what) + ": " + errors::ErrnoText(errno); }

// Saves the terminal's mode, installs the handlers and applies `change`.
// False (nothing changed) when another guard already holds a terminal.
Result<bool> takeTerminal(int fd, void (*change)(termios&, bool), bool flag) {
  if (!isatty(fd)) return Fail("not a terminal");
  std::lock_guard lock(gTakeMu);
  if (gSavedFd.load() >= 0) return false;
  termios original{};
  if (tcgetattr(fd, &original) != 0) return Fail(failedTo("reading terminal mode"));
  gSaved = original;  // written before the descriptor is published to the handlers
  acquireHandlers();
  gSavedFd.store(fd);
  termios changed = original;
  change(changed, flag);
  if (tcsetattr(fd, TCSANOW, &changed) != 0) {
    std::string err = failedTo("setting terminal mode");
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


}  // namespace nimbrel::tui
