#pragma once
// Terminal resizes (SIGWINCH) delivered through a pipe, so a loop that waits
// on file descriptors (keys, signals, a timer) also wakes up to redraw at the
// new size.

#include <memory>

#include "lib/errors/errors.h"

namespace nimbrel::tui {

/// While it exists, every SIGWINCH makes ReadFd() readable. One at a time; the
/// previous SIGWINCH disposition comes back when it goes away.
class ResizeWatch {
 public:
  static Result<std::unique_ptr<ResizeWatch>> Open();
  ~ResizeWatch();
  ResizeWatch(const ResizeWatch&) = delete;
  ResizeWatch& operator=(const ResizeWatch&) = delete;

  int ReadFd() const { return readFd_; }
  /// True when a resize arrived since the last call; drains the pipe, so a
  /// burst of resizes asks for one redraw. Does not block.
  bool Take();

 private:
  ResizeWatch(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_;
  int writeFd_;
};

}  // namespace nimbrel::tui
