/*
 * Saves a job's streamed log to a file named after its id, and gives readers what they need to
 * print it back and follow it. A Recorder holds early text in memory until SetJobID opens, locks
 * and empties the file; after that Write goes to the descriptor through writeAll. Starting a log
 * also prunes old ones through the same open directory. Writer and reader share one signal, the
 * flock held while the descriptor is open, which WriterActive probes. A failure to save goes
 * through fail(), after which the Recorder ignores further text.
 */
#include "pkg/joblog/joblog.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/errors/errno_text.h"
#include "pkg/config/config.h"
#include "pkg/validation/validation.h"

namespace nimbrel::joblog {
namespace fs = std::filesystem;

namespace {

// A directory listing is read this far at most: a folder flooded with
// entries must not stall the start of every run.
constexpr std::size_t kMaxListed = 100'000;

bool isLogName(std::string_view name) {
  return name.ends_with(".log") && validation::IsJobID(name.substr(0, name.size() - 4));
}

// Opens (creating it when missing) $HOME/.nimbrel/logs, owner-only, without
// following a link at its last step.
Result<int> openDirectory(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(fmt::format("mkdir {}: {}", parent.string(), errors::ErrnoText(errno)));
  int up = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (up < 0) return Fail(fmt::format("open {}: {}", parent.string(), errors::ErrnoText(errno)));
  const std::string name = dir.filename().string();
  if (::mkdirat(up, name.c_str(), 0700) != 0 && errno != EEXIST) {
    // close() may change errno, so the cause is copied before it; the other error paths here do
    // the same.
    const int err = errno;
    ::close(up);
    return Fail(fmt::format("mkdir {}: {}", dir.string(), errors::ErrnoText(err)));
  }
  int fd = ::openat(up, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int err = errno;
  ::close(up);
  if (fd < 0) return Fail(fmt::format("open {}: {}", dir.string(), errors::ErrnoText(err)));
  struct stat st {};
  // mkdirat's mode applies only to a folder it creates, so an existing one open to others is
  // tightened here: 0755 & 077 is 055, hence a change to 0700. A failed change is ignored.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0700);
  return fd;
}

struct Entry {
  std::string name;
  std::int64_t mtimeNs = 0;
  std::uint64_t size = 0;
};

void pruneAt(int dirFd, const Retention& keep, std::string_view current, logger::Logger& log) {
  // closedir() also closes the descriptor its stream was made from, so the listing gets a
  // duplicate and the caller's dirFd stays open for fstatat and unlinkat.
  int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<Entry> logs;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > kMaxListed) break;
    std::string_view name = e->d_name;
    if (!isLogName(name)) continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    logs.push_back({std::string(name), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                    static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(d);
  // Newest first; the log being written counts first whatever its time.
  std::sort(logs.begin(), logs.end(), [current](const Entry& a, const Entry& b) {
    // The current log sorts ahead of the rest, so its size is charged to the budget before any
    // older log is considered.
    if ((a.name == current) != (b.name == current)) return a.name == current;
    if (a.mtimeNs != b.mtimeNs) return a.mtimeNs > b.mtimeNs;
    // Equal times fall back to the name, which makes the choice of what to remove repeatable.
    return a.name > b.name;
  });
  std::size_t kept = 0;
  std::uint64_t bytes = 0;
  for (const Entry& e : logs) {
    // A log that does not fit is removed and the walk goes on, so a smaller, older one may still
    // stay: with maxBytes 100 and sizes 60, 50, 30, the 50 goes and the 30 is kept, 90 in all.
    if (e.name == current || (kept < keep.maxFiles && bytes + e.size <= keep.maxBytes)) {
      ++kept;
      bytes += e.size;
      continue;
    }
    if (::unlinkat(dirFd, e.name.c_str(), 0) == 0) {
      log.Debug("Removed old saved log " + e.name);
    }
  }
}

}  // namespace

bool Enabled() {
  const char* v = std::getenv(kDisableVariable);
  // Any other text turns saving off, even "false".
  return v == nullptr || *v == '\0' || std::string_view(v) == "0";
}

Result<fs::path> Directory() {
  const std::string config = config::ConfigFileUsed();
  if (config.empty()) return Fail("no home directory to keep saved logs in");
  return fs::path(config).parent_path() / "logs";
}

fs::path PathFor(const fs::path& dir, std::string_view jobID) { return dir / (std::string(jobID) + ".log"); }

void Prune(const fs::path& dir, const Retention& keep, std::string_view current, logger::Logger& log) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  pruneAt(fd, keep, current, log);
  ::close(fd);
}

Recorder::Recorder(fs::path dir, logger::Logger& log, Retention keep)
    : dir_(std::move(dir)), log_(log), keep_(keep) {}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with it
}

// Leaves path_ alone: writeAll, which can fail after the path was set, clears it before calling
// here.
void Recorder::fail(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  held_.clear();
  held_.shrink_to_fit();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  log_.Warning(fmt::format("The job's log is not saved: {} (set {}=1 to stop saving logs)", why, kDisableVariable));
}

void Recorder::writeAll(std::string_view text) {
  struct stat st {};
  // The limit for all logs together also bounds this one. A chunk that would cross it is dropped
  // whole, not cut to fit.
  if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) + text.size() > keep_.maxBytes) {
    const fs::path path = path_;
    path_.clear();
    fail(fmt::format("{} reached the {} bytes kept of all logs; later lines are not saved", path.string(),
                     keep_.maxBytes));
    return;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      path_.clear();
      fail(fmt::format("write: {}", errors::ErrnoText(err)));
      return;
    }
    // write() may take fewer bytes than it was given, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Recorder::Write(std::string_view text) {
  if (failed_ || text.empty()) return;
  if (fd_ >= 0) {
    writeAll(text);
    return;
  }
  // Named but without a file means the id was not valid: the text is dropped rather than held for
  // a file that will not come.
  if (named_) return;
  // Before the job is known: hold the text, up to a bound.
  std::size_t room = kHeldBytes > held_.size() ? kHeldBytes - held_.size() : 0;
  // Keeps the start of the text when room runs out: with 4,194,300 of the 4,194,304 bytes used, a
  // 10-byte chunk adds its first 4.
  held_.append(text.substr(0, room));
}

void Recorder::SetJobID(std::string_view jobID) {
  if (named_ || failed_) return;
  named_ = true;
  if (!validation::IsJobID(jobID)) {
    held_.clear();
    return;  // not a name to give a file
  }
  auto dirFd = openDirectory(dir_);
  if (!dirFd) {
    fail(dirFd.error());
    return;
  }
  const std::string name = std::string(jobID) + ".log";
  const fs::path path = PathFor(dir_, jobID);
  // No O_TRUNC here: emptying the file on open would wipe a log another process is still writing.
  // It is emptied further down, once the lock is held.
  int fd = ::openat(*dirFd, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    ::close(*dirFd);
    fail(fmt::format("open {}: {}", path.string(), errors::ErrnoText(err)));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    ::close(*dirFd);
    fail(fmt::format("{} is not a regular file", path.string()));
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    ::close(*dirFd);
    fail(fmt::format("another nimbrel is writing {}", path.string()));
    return;
  }
  // A log of the same id from an earlier stream is replaced.
  if (::ftruncate(fd, 0) != 0 || ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    const int err = errno;
    ::close(fd);
    ::close(*dirFd);
    fail(fmt::format("prepare {}: {}", path.string(), errors::ErrnoText(err)));
    return;
  }
  fd_ = fd;
  path_ = path;
  // Moved to a local so that the held buffer, up to 4 MiB, is freed when this call ends.
  std::string held = std::move(held_);
  held_.clear();
  writeAll(held);
  pruneAt(*dirFd, keep_, name, log_);
  ::close(*dirFd);
  log_.Debug("Saving the job's log to " + path.string());
}

// Scans backwards in 64 KiB blocks for the line feed before the wanted lines. For "a\nb\nc\n" and
// 2 lines, pos drops from 6 to 5, the feeds at 3 and 1 are counted, and the result is 2, the start
// of "b". A log with fewer lines gives 0.
Result<std::int64_t> TailOffset(int fd, long long lines) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errors::ErrnoText(errno));
  const std::int64_t size = st.st_size;
  if (lines < 0) return std::int64_t{0};
  if (lines == 0) return size;
  std::int64_t pos = size;
  char last = 0;
  // A final line feed ends the last line rather than starting another.
  if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last == '\n') --pos;
  long long found = 0;
  char buf[64 * 1024];
  while (pos > 0) {
    const std::int64_t start = std::max<std::int64_t>(0, pos - static_cast<std::int64_t>(sizeof buf));
    const auto want = static_cast<std::size_t>(pos - start);
    ssize_t n = ::pread(fd, buf, want, start);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::ErrnoText(errno));
    }
    if (static_cast<std::size_t>(n) != want) return Fail("the log changed while it was read");
    for (std::size_t i = want; i-- > 0;) {
      if (buf[i] == '\n' && ++found == lines) return start + static_cast<std::int64_t>(i) + 1;
    }
    pos = start;
  }
  return std::int64_t{0};
}

bool WriterActive(int fd) {
  // Needs a descriptor the reader opened itself: flock belongs to the open file, so on the
  // writer's own descriptor this would succeed and then drop the writer's lock.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace nimbrel::joblog
