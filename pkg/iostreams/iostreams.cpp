/*
 * Works out what the process's terminal can do: its size, asked of the terminal on each call with
 * the environment as fallback, and whether colour is allowed, settled once when System() first
 * runs.
 */
#include "pkg/iostreams/iostreams.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace nimbrel::iostreams {
namespace {

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // Trailing characters, zero, negatives and values above 10000 give the fallback, so "120x" in
  // COLUMNS yields 80. An overflowing number is rejected too, since strtol clamps it to the limits
  // of long.
  if (*end != '\0' || n <= 0 || n > 10000) return fallback;
  return static_cast<int>(n);
}

}  // namespace

bool ColorAllowedByEnv() { return std::getenv("NO_COLOR") == nullptr && !DumbTerminal(); }

bool DumbTerminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") == 0;
}

int IOStreams::TerminalWidth() const {
  // Trying ErrFd second still finds the width when only standard output is redirected; a terminal
  // reporting zero columns counts as no answer.
  for (int fd : {OutFd, ErrFd}) {
    winsize ws{};
    if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  return envInt("COLUMNS", 80);
}

int IOStreams::TerminalHeight() const {
  for (int fd : {OutFd, ErrFd}) {
    winsize ws{};
    if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  }
  return envInt("LINES", 24);
}

IOStreams& System() {
  // Built on the first call and shared by every caller, so later changes to NO_COLOR or TERM leave
  // its colour flags as they are.
  static IOStreams io = [] {
    IOStreams s{std::cin, std::cout, std::cerr};
    s.InFd = 0;
    s.OutFd = 1;
    s.ErrFd = 2;
    s.InTTY = isatty(0) == 1;
    s.OutTTY = isatty(1) == 1;
    s.ErrTTY = isatty(2) == 1;
    bool allowed = ColorAllowedByEnv();
    s.Color = allowed && s.OutTTY;
    s.ErrColor = allowed && s.ErrTTY;
    return s;
  }();
  return io;
}

}  // namespace nimbrel::iostreams
