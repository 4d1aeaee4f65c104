#include "pkg/objstore/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/atomicfile/atomicfile.h"
#include "lib/errors/errno_text.h"
#include "lib/interrupt/interrupt.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::objstore {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string humanBytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", n, units[u]) : fmt::format("{:.1f} {}", n, units[u]);
}

// Serialises log lines of the workers and keeps the progress bar (standard
// error, terminals only) below them.
class Reporter {
 public:
  Reporter(iostreams::IOStreams& io, std::size_t files, std::int64_t bytes)
      : io_(io), bar_(io.ErrTTY && !iostreams::DumbTerminal()), files_(files), totalBytes_(bytes) {
    if (bar_) drawer_ = std::thread([this] { drawLoop(); });
  }
  ~Reporter() { Finish(); }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
    }
    cv_.notify_all();
    if (drawer_.joinable()) drawer_.join();
    if (bar_) {
      std::lock_guard lock(mu_);
      draw(true);
      io_.ErrOut << "\n" << std::flush;
    }
  }

  void Log(const std::function<void(logger::Logger&)>& line) {
    std::lock_guard lock(mu_);
    if (bar_) io_.ErrOut << "\r\x1b[K" << std::flush;
    line(io_.Log());
    if (bar_ && !done_) draw(false);
  }

  void AddBytes(std::int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void FileDone() { filesDone_.fetch_add(1, std::memory_order_relaxed); }
  std::int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  void drawLoop() {
    std::unique_lock lock(mu_);
    while (!done_) {
      draw(false);
      cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  // One line: bar, files, bytes, rate. Called with mu_ held.
  void draw(bool final) {
    std::int64_t bytes = bytes_.load();
    std::size_t done = filesDone_.load();
    double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    double fraction = totalBytes_ > 0 ? double(bytes) / double(totalBytes_)
                                      : (files_ > 0 ? double(done) / double(files_) : 1.0);
    if (fraction > 1) fraction = 1;
    constexpr int kWidth = 30;
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(filled, '=');
    if (filled < kWidth) bar += '>' + std::string(kWidth - filled - 1, ' ');
    std::string sizes = totalBytes_ > 0 ? humanBytes(double(bytes)) + "/" + humanBytes(double(totalBytes_))
                                        : humanBytes(double(bytes));
    std::string rate = secs > 0.05 ? humanBytes(double(bytes) / secs) + "/s" : "";
    io_.ErrOut << "\r\x1b[K" << fmt::format("[{}] {}/{} files  {}  {}", bar, done, files_, sizes, rate);
    if (!final) io_.ErrOut << std::flush;
  }

  iostreams::IOStreams& io_;
  const bool bar_;
  const std::size_t files_;
  const std::int64_t totalBytes_;
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::size_t> filesDone_{0};
  const Clock::time_point start_ = Clock::now();
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread drawer_;
};

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (creating it when missing) every folder of `rel` below the open
// destination, one component at a time and never through a symbolic link.
// `shown` is the destination as messages name it.
Result<Fd> openFolders(int destFd, const fs::path& shown, const fs::path& rel, unsigned mode) {
  Fd dir(::fcntl(destFd, F_DUPFD_CLOEXEC, 0));
  if (dir.fd < 0) return Fail(fmt::format("open {}: {}", shown.string(), errors::ErrnoText(errno)));
  fs::path at = shown;
  for (const fs::path& part : rel) {
    at /= part;
    const std::string name = part.string();
    if (::mkdirat(dir.fd, name.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(fmt::format("mkdir {}: {}", at.string(), errors::ErrnoText(errno)));
    int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Fail(fmt::format("{} is a symbolic link, which a download does not follow", at.string()));
      if (err == ENOTDIR) return Fail(fmt::format("mkdir {}: not a directory", at.string()));
      return Fail(fmt::format("open {}: {}", at.string(), errors::ErrnoText(err)));
    }
    dir = Fd(next);
  }
  return dir;
}

// Fetches one object; its size on success, -1 on failure. Every failure is
// reported here.
std::int64_t runOne(const Transfer& t, int destFd, const fs::path& destination, const TransferSpec& spec,
            const interrupt::Scope& interrupts, http::Session& session, Reporter& rep) {
  auto logError = [&rep](std::string msg) {
    rep.Log([&](logger::Logger& log) { log.Error(requestid::FormatError(msg)); });
  };
  auto rel = RelativePath(t.name, destination);
  if (!rel) {
    logError(fmt::format(fmt::runtime(spec.createFailed), t.local.string(), rel.error()));
    return -1;
  }
  const fs::path dir = t.local.parent_path();
  auto folder = openFolders(destFd, destination, rel->parent_path(), spec.dirMode);
  if (!folder) {
    logError(fmt::format(fmt::runtime(spec.dirFailed), dir.string(), folder.error()));
    return -1;
  }
  // Many small files: a crash may lose the last ones, and a new download
  // fetches them again, so no flush to disk per file.
  auto file =
      atomicfile::AtomicFile::CreateAt(folder->fd, rel->filename().string(), {.mode = 0666, .sync = false});
  if (!file) {
    logError(fmt::format(fmt::runtime(spec.createFailed), t.local.string(), file.error()));
    return -1;
  }
  std::string writeErr;
  std::int64_t received = 0;
  bool tooLong = false;
  auto sink = [&](std::string_view chunk) {
    // A body longer than the listing said is cut at that size and fails:
    // a server must not fill the disk with an endless one.
    if (t.size >= 0 && static_cast<std::int64_t>(chunk.size()) > t.size - received) {
      tooLong = true;
      return false;
    }
    if (auto w = file->Write(chunk); !w) {
      writeErr = w.error();
      return false;
    }
    received += static_cast<std::int64_t>(chunk.size());
    rep.AddBytes(static_cast<std::int64_t>(chunk.size()));
    return true;
  };
  auto stop = [&interrupts] { return interrupts.Interrupted(); };
  Result<> got = spec.fetch(t, sink, stop, session);
  if (interrupts.Interrupted()) return -1;  // the file goes with `file`
  if (!writeErr.empty()) {
    logError(fmt::format(fmt::runtime(spec.saveFailed), t.name, writeErr));
    return -1;
  }
  if (tooLong) {
    logError(fmt::format(fmt::runtime(spec.downloadFailed), t.name,
                         fmt::format("the body is longer than the {} bytes the listing gave", t.size)));
    return -1;
  }
  if (!got) {
    logError(fmt::format(fmt::runtime(spec.downloadFailed), t.name, got.error()));
    return -1;
  }
  if (t.size >= 0 && received != t.size) {
    logError(fmt::format(
        fmt::runtime(spec.downloadFailed), t.name,
        fmt::format("the body ended after {} of the {} bytes the listing gave", received, t.size)));
    return -1;
  }
  if (auto saved = file->Commit(); !saved) {
    logError(fmt::format(fmt::runtime(spec.saveFailed), t.name, saved.error()));
    return -1;
  }
  rep.FileDone();
  std::string done = spec.doneNamesPath ? t.local.string() : std::string(t.name);
  rep.Log([&](logger::Logger& log) { log.Debug("Downloaded: " + done); });
  return received;
}

// What the workers of an adaptive pool have done so far, for the one thread
// that decides whether to add more.
struct PoolProgress {
  std::atomic<std::size_t> firstDone{0};  ///< workers that ended their first object
  std::atomic<std::size_t> objects{0};    ///< objects ended (saved or failed)
};

// Starts `c.initial` workers, then doubles them while the step before raised
// the rate at which bytes arrive by at least a sixth, up to `c.most`. Each
// rate is measured once every worker has its connection and has ended a
// first object, over at least 250 ms and as many objects as there are
// workers; every wait is bounded, so a stalled transfer only stops growth.
// Returns when the work is handed out, growth stopped, or an interrupt came;
// the workers go on in `pool`.
void growPool(std::vector<std::thread>& pool, const std::function<void()>& worker, Concurrency c,
              std::size_t work, const std::atomic<std::size_t>& next, const PoolProgress& progress,
              const Reporter& rep, const interrupt::Scope& interrupts) {
  using std::chrono::milliseconds;
  const auto poll = milliseconds(10);
  auto handedOut = [&] { return next.load() >= work; };
  auto waitUntil = [&](const std::function<bool()>& done, milliseconds most) {
    const auto end = Clock::now() + most;
    while (!done() && !handedOut() && !interrupts.Interrupted() && Clock::now() < end)
      std::this_thread::sleep_for(poll);
  };
  auto grow = [&](std::size_t to) {
    while (pool.size() < to) pool.emplace_back(worker);
  };
  grow(std::min<std::size_t>(static_cast<std::size_t>(c.initial), work));
  double before = 0;
  while (pool.size() < static_cast<std::size_t>(c.most)) {
    const std::size_t workers = pool.size();
    waitUntil([&] { return progress.firstDone.load() >= workers; }, milliseconds(5000));
    const auto t0 = Clock::now();
    const std::int64_t b0 = rep.Bytes();
    const std::size_t o0 = progress.objects.load();
    waitUntil(
        [&] {
          return Clock::now() - t0 >= milliseconds(250) && progress.objects.load() - o0 >= workers;
        },
        milliseconds(3000));
    if (handedOut() || interrupts.Interrupted()) return;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = secs > 0 ? double(rep.Bytes() - b0) / secs : 0;
    if (before > 0 && rate < before * 7 / 6) return;
    before = rate;
    // More workers than objects left would only wait.
    const std::size_t left = work - std::min(work, next.load());
    if (left <= workers) return;
    grow(std::min({workers * 2, static_cast<std::size_t>(c.most), workers + left}));
  }
}

}  // namespace

Result<> MakeDirectories(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = MakeDirectories(dir.parent_path(), mode); !up) return up;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(fmt::format("mkdir {}: {}", dir.string(), errors::ErrnoText(errno)));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  return {};
}

TransferReport RunTransfers(const objstore::ObjectList& objects, const std::vector<std::size_t>& chosen,
                            const fs::path& destination, const TransferSpec& spec, Concurrency concurrency,
                            iostreams::IOStreams& io) {
  // The first interrupt stops every transfer; a second ends the process.
  interrupt::Scope interrupts({.secondEndsProcess = true});
  std::int64_t total = 0;
  for (std::size_t i : chosen) {
    std::int64_t size = objects.Bytes(i);
    total = size >= 0 && total >= 0 ? total + size : -1;
  }
  Reporter rep(io, chosen.size(), total < 0 ? 0 : total);
  // The destination as the user named it (a link there is theirs to make);
  // below it, nothing is followed.
  Fd dest(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0}, saved{0};
  // One byte per object, each written by the one worker that took it.
  std::vector<std::uint8_t> outcome(chosen.size(), 0);
  std::atomic<std::int64_t> bytes{0};
  PoolProgress progress;
  auto worker = [&] {
    http::Session session;
    for (bool first = true;; first = false) {
      if (interrupts.Interrupted()) return;
      std::size_t i = next.fetch_add(1);
      if (i >= chosen.size()) return;
      std::string_view name = objects.Key(chosen[i]);
      Transfer t{name, {}, objects.Bytes(chosen[i])};
      auto local = LocalPath(destination, name);
      t.local = local ? *local : destination;
      if (std::int64_t got = runOne(t, dest.fd, destination, spec, interrupts, session, rep); got < 0) {
        if (!interrupts.Interrupted()) {
          failed.fetch_add(1);
          outcome[i] = TransferReport::kFailed;
        }
      } else {
        outcome[i] = TransferReport::kSaved;
        saved.fetch_add(1);
        bytes.fetch_add(got);
      }
      progress.objects.fetch_add(1);
      if (first) progress.firstDone.fetch_add(1);
    }
  };
  std::vector<std::thread> pool;
  const int initial = std::max(concurrency.initial, 1);
  if (concurrency.most <= initial) {
    // A fixed pool: this thread is one of its workers.
    const std::size_t n = std::min(static_cast<std::size_t>(initial), chosen.size());
    for (std::size_t i = 1; i < n; ++i) pool.emplace_back(worker);
    if (n > 0) worker();
  } else {
    growPool(pool, worker, {initial, concurrency.most}, chosen.size(), next, progress, rep, interrupts);
  }
  for (auto& t : pool) t.join();
  rep.Finish();
  return {failed.load(), interrupts.Interrupted(), saved.load(), bytes.load(), std::move(outcome)};
}

}  // namespace nimbrel::objstore
