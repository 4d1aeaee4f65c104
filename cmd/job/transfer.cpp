/*
 * Downloads a list of objects with a pool of threads, under a progress bar on standard error.
 * RunTransfers hands out list positions through an atomic counter, and runOne takes one object
 * from its directories through a temporary file to a rename onto the final name, so a partial
 * download does not appear under that name. The text of failure messages and the fetch itself come
 * from the TransferSpec. Workers share the Reporter, whose mutex guards the terminal while its
 * byte and file counts are atomics, and the interrupt counter, which they poll to stop early.
 */
#include "cmd/job/transfer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/base64/base64.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::job {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<int> gInterrupts{0};

// Does nothing but bump a lock-free atomic, as little else is allowed inside a signal handler.
extern "C" void onInterrupt(int) { gInterrupts.fetch_add(1); }

// Catches the interrupt signals for the lifetime of the object; the first
// sets the flag the transfers poll, the next one (handlers reset) ends the
// process the usual way.
class InterruptGuard {
 public:
  InterruptGuard() {
    // Cleared before the handlers go in, so an interrupt from an earlier run does not stop this
    // one.
    gInterrupts = 0;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // The reset is per signal: after one SIGINT a second SIGINT takes the default action. Without
    // SA_RESTART a system call may return EINTR, which the write loop in runOne retries.
    sa.sa_flags = SA_RESETHAND;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~InterruptGuard() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  static bool Interrupted() { return gInterrupts.load() > 0; }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[3];
};

std::string humanBytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // 1536 gives "1.5 KiB" and 1023 stays "1023 B"; the unit stops at TiB, however large the number.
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
    // Started in the constructor body, when the mutex, the condition variable and done_ already
    // exist for the thread to use.
    if (bar_) drawer_ = std::thread([this] { drawLoop(); });
  }
  ~Reporter() { Finish(); }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      // A second call returns here, so the destructor may follow an explicit Finish. The lock is
      // released before the join, because drawLoop needs it to see done_ and leave.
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
    // Returns to the start of the row and erases the bar, so the log line does not run into it;
    // the bar is then drawn again below.
    if (bar_) io_.ErrOut << "\r\x1b[K" << std::flush;
    line(io_.Log());
    if (bar_ && !done_) draw(false);
  }

  void AddBytes(std::int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void FileDone() { filesDone_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void drawLoop() {
    std::unique_lock lock(mu_);
    while (!done_) {
      draw(false);
      // Waiting releases mu_, which lets Log in between two draws; the notify in Finish cuts the
      // wait short.
      cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  // One line: bar, files, bytes, rate. Called with mu_ held.
  void draw(bool final) {
    std::int64_t bytes = bytes_.load();
    std::size_t done = filesDone_.load();
    double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    // Without a total size the bar counts files instead: 3 of 4 done gives 0.75.
    double fraction = totalBytes_ > 0 ? double(bytes) / double(totalBytes_)
                                      : (files_ > 0 ? double(done) / double(files_) : 1.0);
    if (fraction > 1) fraction = 1;
    constexpr int kWidth = 30;
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(filled, '=');
    // Keeps the bar 30 characters wide: at one half, 15 '=' are followed by '>' and 14 spaces; a
    // full bar has no '>'.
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

std::string errnoText(int err) { return std::strerror(err); }

// A name beside the final file that no other download picks: hidden, with a
// random part, so a listing of the directory never shows it as a result.
std::string tempNameFor(const fs::path& final) {
  unsigned char raw[6];
  requestid::RandomBytes(raw, sizeof raw);
  std::string rnd = base64::EncodeURL(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  // The same directory keeps the later rename within one file system. Six random bytes become 8
  // base64 characters, so "a.txt" turns into ".a.txt.", those 8 and ".part".
  return (final.parent_path() / ("." + final.filename().string() + "." + rnd + ".part")).string();
}

// Fetches one object; true on success. Every failure is reported here.
bool runOne(const Transfer& t, const TransferSpec& spec, http::Session& session, Reporter& rep) {
  auto logError = [&rep](std::string msg) {
    rep.Log([&](logger::Logger& log) { log.Error(requestid::FormatError(msg)); });
  };
  const fs::path dir = t.local.parent_path();
  if (auto made = MakeDirectories(dir, spec.dirMode); !made) {
    logError(fmt::format(fmt::runtime(spec.dirFailed), dir.string(), made.error()));
    return false;
  }
  const std::string temp = tempNameFor(t.local);
  // O_EXCL refuses a name that already exists instead of writing into it. The mode, less the
  // umask, is also what the final file ends up with.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    logError(fmt::format(fmt::runtime(spec.createFailed), t.local.string(), errnoText(errno)));
    return false;
  }
  int writeErr = 0;
  auto sink = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Kept apart from the fetch's own error, so that the message below can name the disk
        // problem behind the stop.
        writeErr = errno;
        return false;
      }
      // A write may take just part of the chunk; the loop goes on with the rest.
      chunk.remove_prefix(static_cast<std::size_t>(n));
      rep.AddBytes(n);
    }
    return true;
  };
  auto stop = [] { return InterruptGuard::Interrupted(); };
  Result<> got = spec.fetch(t, sink, stop, session);
  // Some file systems report a failed write only at close, so its result decides too.
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!got || writeErr != 0 || closeErr != 0) {
    ::unlink(temp.c_str());
    // An interrupt is not logged per file; RunTransfers reports it once for the whole run.
    if (InterruptGuard::Interrupted()) return false;
    // A write error comes first, since it may be why the fetch failed; a close error counts only
    // if the fetch itself succeeded.
    if (writeErr != 0 || (got && closeErr != 0)) {
      logError(fmt::format(fmt::runtime(spec.saveFailed), t.name, errnoText(writeErr != 0 ? writeErr : closeErr)));
    } else {
      logError(fmt::format(fmt::runtime(spec.downloadFailed), t.name, got.error()));
    }
    return false;
  }
  // A file fetched in full is still dropped if the interrupt came before the rename.
  if (InterruptGuard::Interrupted()) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), t.local.c_str()) != 0) {
    // Saved at once, because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    logError(fmt::format(fmt::runtime(spec.saveFailed), t.name, errnoText(err)));
    return false;
  }
  rep.FileDone();
  std::string done = spec.doneNamesPath ? t.local.string() : t.name;
  rep.Log([&](logger::Logger& log) { log.Debug("Downloaded: " + done); });
  return true;
}

}  // namespace

// Creates missing parents first, by recursion: with only "a" present, "a/b/c" makes "a/b" and then
// "a/b/c". It uses stat, so a symbolic link to a directory counts as one.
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
  // Another worker may create the same directory between the check and this call, so EEXIST is
  // accepted and the stat below confirms that it is a directory.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(fmt::format("mkdir {}: {}", dir.string(), errnoText(errno)));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  return {};
}

TransferReport RunTransfers(const std::vector<Transfer>& transfers, const TransferSpec& spec, int parallel,
                            iostreams::IOStreams& io) {
  // Declared first and so destroyed last: the old handlers return only after the workers and the
  // bar are done.
  InterruptGuard guard;
  std::int64_t total = 0;
  // One unknown size makes the whole total unknown: sizes 5, -1, 7 give 5, -1, -1, and the
  // Reporter then gets 0.
  for (const Transfer& t : transfers) total = t.size >= 0 && total >= 0 ? total + t.size : -1;
  Reporter rep(io, transfers.size(), total < 0 ? 0 : total);

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  // Runs on several threads at once, each with its own session, so spec.fetch must allow
  // concurrent calls. After an interrupt, files not yet started are not counted as failed, but one
  // cut off midway is.
  auto worker = [&] {
    http::Session session;
    for (;;) {
      if (InterruptGuard::Interrupted()) return;
      std::size_t i = next.fetch_add(1);
      if (i >= transfers.size()) return;
      if (!runOne(transfers[i], spec, session, rep)) failed.fetch_add(1);
    }
  };
  // At least one worker and no more than there are files: parallel 8 with 3 files gives two pool
  // threads plus the calling one. An empty list starts none.
  std::size_t n = static_cast<std::size_t>(parallel < 1 ? 1 : parallel);
  if (n > transfers.size()) n = transfers.size();
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < n; ++i) pool.emplace_back(worker);
  if (n > 0) worker();
  // Joined before Finish, so the last drawing of the bar shows the final counts.
  for (auto& t : pool) t.join();
  rep.Finish();
  return {failed.load(), InterruptGuard::Interrupted()};
}

}  // namespace nimbrel::job
