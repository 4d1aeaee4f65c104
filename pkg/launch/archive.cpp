#include "pkg/launch/archive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/tui/rawmode.h"
#include "pkg/uniqueid/uniqueid.h"

namespace nimbrel::launch {

std::string NewArchivePath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/Nimbrel-Hubrelay-User-Workdir-" + uniqueid::Generate() + ".zip";
}

TempArchive::TempArchive(std::string path, logger::Logger& log) : path_(std::move(path)), log_(log) {}

TempArchive::~TempArchive() {
  StopWatching();
  RemoveNow();
}

std::string TempArchive::FileName() const {
  std::size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void TempArchive::RemoveNow() const { ::unlink(path_.c_str()); }

void TempArchive::WatchInterrupts() {
  if (pipe_) return;
  auto opened = tui::SignalPipe::Open();
  if (!opened) {
    log_.Debug("Not watching interrupts while uploading: " + opened.error());
    return;
  }
  if (pipe2(stopFds_, O_CLOEXEC) != 0) {
    stopFds_[0] = stopFds_[1] = -1;
    return;
  }
  pipe_ = std::move(*opened);

  // The watcher only reads the pipe; it must never be the thread a signal is
  // delivered to, or a signal could land in a pipe nobody reads any more.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{pipe_->ReadFd(), POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (int sig = pipe_->Take(); sig != 0) {
        RemoveNow();
        tui::DieBySignal(sig);
      }
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void TempArchive::StopWatching() {
  if (!pipe_) return;
  char b = 1;
  (void)!write(stopFds_[1], &b, 1);
  watcher_.join();
  close(stopFds_[0]);
  close(stopFds_[1]);
  stopFds_[0] = stopFds_[1] = -1;
  int pending = pipe_->Take();
  pipe_.reset();
  if (pending != 0) {
    RemoveNow();
    tui::DieBySignal(pending);
  }
}

HoldInterrupts::HoldInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

HoldInterrupts::~HoldInterrupts() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace nimbrel::launch
