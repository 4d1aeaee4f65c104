/*
 * Turns SIGWINCH into bytes in a non-blocking pipe, which a poll loop can wait on. Open publishes
 * the write end in a global before it installs the handler, the handler writes one byte per
 * signal, and Take empties the pipe.
 */
#include "pkg/tui/resize.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace nimbrel::tui {
namespace {

std::atomic<int> gResizeFd{-1};
struct sigaction gPreviousWinch {};

void onResize(int) {
  // The write may change errno under the code that was interrupted.
  int savedErrno = errno;
  int fd = gResizeFd.load();
  if (fd >= 0) {
    unsigned char b = 1;
    ssize_t ignored = write(fd, &b, 1);  // a full pipe already holds a wake-up
    (void)ignored;
  }
  errno = savedErrno;
}

}  // namespace

Result<std::unique_ptr<ResizeWatch>> ResizeWatch::Open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(std::string("creating resize pipe: ") + std::strerror(errno));
  int expected = -1;
  if (!gResizeFd.compare_exchange_strong(expected, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return Fail("terminal resizes are already being watched");
  }
  struct sigaction sa {};
  sa.sa_handler = onResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &gPreviousWinch);
  return std::unique_ptr<ResizeWatch>(new ResizeWatch(fds[0], fds[1]));
}

ResizeWatch::~ResizeWatch() {
  // Handler and global go before the descriptors, so a later signal does not write to a closed or
  // reused number.
  sigaction(SIGWINCH, &gPreviousWinch, nullptr);
  gResizeFd.store(-1);
  close(readFd_);
  close(writeFd_);
}

bool ResizeWatch::Take() {
  bool any = false;
  unsigned char buf[64];
  while (read(readFd_, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace nimbrel::tui
