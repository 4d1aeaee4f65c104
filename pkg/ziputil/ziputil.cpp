#include "pkg/ziputil/ziputil.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/errors/errno_text.h"
#include "lib/utf8/utf8.h"
#include "pkg/ziputil/compressible.h"
#include "pkg/ziputil/deflate.h"
#include "pkg/ziputil/zip_container.h"

namespace nimbrel::ziputil {
namespace {

// How the work is shared out. The calling thread walks the tree and reads the
// files; compressor threads (one per core, at most kMaxWorkers) deflate; one
// writer thread lays the results into the archive in walk order. Reading,
// compressing and writing overlap, and the bytes in flight between them are
// capped, so memory stays flat whatever the tree holds.
//
// Small files travel in batches (many entries, one job) and are deflated whole;
// files larger than kWholeMax are cut into kChunk pieces, each deflated on its
// own and joined into the entry's one deflate stream.
constexpr std::size_t kWholeMax = 2u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr std::size_t kDict = 32u << 10;
constexpr std::size_t kBatchBytes = 256u << 10;
constexpr std::size_t kBatchEntries = 256;
constexpr std::size_t kInFlight = 4u << 20;
constexpr unsigned kMaxWorkers = 4;
// The first bytes of a file decide the method; files smaller than
// kTrialMinSize are always deflated: the trial would cost as much as the
// compression it might save.
constexpr std::size_t kSample = 256u << 10;
constexpr std::size_t kTrialMinSize = 64u << 10;
// Files compressed by their format and smaller than this are stored whole:
// their head could not save what the deflate framing costs.
constexpr std::size_t kHeadMinSize = 64;
// Progress is reported at least this often within a long file.
constexpr std::uint64_t kProgressEvery = 8u << 20;
// A file this large may outgrow 32-bit sizes once compressed: its header gets
// a ZIP64 field.
constexpr std::uint64_t kLargeEntry = 0xF0000000ull;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An absolute, lexically cleaned path without a trailing slash (symbolic links
// are not resolved, as a user reads the path).
Result<std::string> absoluteClean(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

EntryMeta metaFor(const std::string& name, const struct stat& st, const std::string* linkTarget) {
  EntryMeta m;
  m.name = name;
  m.mode = st.st_mode;
  m.mtime = st.st_mtim.tv_sec;
  auto ascii = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // Names are bytes on Unix: mark exactly the ones that are valid UTF-8, so
  // that unzip tools show them right and never choke on them.
  bool nonAscii = !ascii(name) || (linkTarget != nullptr && !ascii(*linkTarget));
  m.utf8 = nonAscii && utf8::IsValid(name) && (linkTarget == nullptr || utf8::IsValid(*linkTarget));
  return m;
}

// One entry of a batch. Directories and links are complete when queued; a
// file's method and CRC are decided by the compressor thread.
struct BatchEntry {
  EntryMeta meta;
  bool isFile = false;
  bool forceStore = false;  // compressed by its format (extension)
  std::size_t inOffset = 0, inSize = 0;
  std::uint32_t crc = 0;
  std::size_t outOffset = 0, outSize = 0;  // deflated data in Job::out
};

struct Job {
  // A batch of whole entries...
  std::vector<BatchEntry> entries;
  // ...or one piece of a large file. The first piece carries the entry's
  // header; `in` starts with the dictionary (the kDict bytes before the piece).
  bool piece = false;
  bool first = false, last = false, store = false;
  EntryMeta meta;
  std::size_t dictSize = 0;
  std::uint32_t crc = 0;

  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  std::size_t budget = 0;
  bool done = false;
  bool failed = false;
};

class Pipeline {
 public:
  Pipeline(int fd, unsigned workers) : zip_(fd) {
    // The helper threads take no signals: interrupts stay with the calling
    // thread and whatever watches for them there.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    writer_ = std::thread([this] { write(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  ~Pipeline() { stop(); }

  // Queues a job; waits while too many bytes are in flight. Fails with the
  // writer's error once it has one.
  Result<void> submit(std::unique_ptr<Job> job) {
    std::unique_lock lock(mu_);
    job->budget = job->in.capacity();
    spaceCv_.wait(lock, [&] { return aborted_ || inFlight_ == 0 || inFlight_ + job->budget <= kInFlight; });
    if (aborted_) return Fail(error_.empty() ? std::string("archiving stopped") : error_);
    inFlight_ += job->budget;
    work_.push_back(job.get());
    order_.push_back(std::move(job));
    workCv_.notify_one();
    writeCv_.notify_one();
    return {};
  }

  // Waits for every queued job to be written, then writes the central
  // directory.
  Result<void> finish() {
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      workCv_.notify_all();
      writeCv_.notify_all();
    }
    writer_.join();
    stop();
    if (!error_.empty()) return Fail(error_);
    return zip_.Finish();
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (!closed_) aborted_ = true;
      closed_ = true;
      workCv_.notify_all();
      writeCv_.notify_all();
      spaceCv_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  void fail(const std::string& message) {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = message;
    aborted_ = true;
    workCv_.notify_all();
    spaceCv_.notify_all();
    writeCv_.notify_all();
  }

  void work() {
    WholeDeflater whole;
    HeadDeflater head;
    ChunkDeflater chunk;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        workCv_.wait(lock, [&] { return aborted_ || closed_ || !work_.empty(); });
        if (aborted_ || work_.empty()) return;
        job = work_.front();
        work_.pop_front();
      }
      bool ok = job->piece ? compressPiece(*job, chunk) : compressBatch(*job, whole, head);
      std::lock_guard lock(mu_);
      job->done = true;
      job->failed = !ok;
      writeCv_.notify_all();
    }
  }

  static bool compressBatch(Job& job, WholeDeflater& d, HeadDeflater& h) {
    std::size_t room = 0;
    for (const BatchEntry& e : job.entries) {
      if (e.isFile) room += e.forceStore ? HeadDeflater::Bound(e.inSize) : d.Bound(e.inSize);
    }
    job.out.resize(room);
    std::size_t used = 0;
    for (BatchEntry& e : job.entries) {
      const unsigned char* data = job.in.data() + e.inOffset;
      e.crc = Crc32(0, data, e.inSize);
      if (!e.isFile) continue;
      if (e.forceStore) {
        // Compressed by its format: only the head may still shrink. The entry
        // is deflated when that saves anything, else stored.
        std::size_t n = e.inSize < kHeadMinSize ? 0
                                                : h.Compress(data, e.inSize, CompressibleHead(data, e.inSize),
                                                             job.out.data() + used, job.out.size() - used);
        e.meta.deflated = n > 0 && n < e.inSize;
        if (e.meta.deflated) {
          e.outOffset = used;
          e.outSize = n;
          used += n;
        }
        job.out.resize(job.out.size() - (HeadDeflater::Bound(e.inSize) - (e.meta.deflated ? n : 0)));
        continue;
      }
      bool store = e.inSize >= kTrialMinSize && LooksIncompressible(data, std::min(e.inSize, kSample));
      e.meta.deflated = !store;
      if (store) {
        job.out.resize(job.out.size() - d.Bound(e.inSize));
        continue;
      }
      std::size_t n = d.Compress(data, e.inSize, job.out.data() + used, job.out.size() - used);
      if (n == 0) return false;
      e.outOffset = used;
      e.outSize = n;
      used += n;
    }
    job.out.resize(used);
    return true;
  }

  static bool compressPiece(Job& job, ChunkDeflater& d) {
    const unsigned char* data = job.in.data() + job.dictSize;
    std::size_t size = job.in.size() - job.dictSize;
    job.crc = Crc32(0, data, size);
    if (job.store) return true;
    return d.Compress(job.in.data(), job.dictSize, data, size, job.last, job.out);
  }

  // Lays finished jobs into the archive in the order they were queued.
  void write() {
    // The large file in progress.
    std::uint32_t crc = 0;
    std::uint64_t size = 0, compressed = 0;
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        writeCv_.wait(lock, [&] { return aborted_ || (order_.empty() && closed_) || (!order_.empty() && order_.front()->done); });
        if (aborted_ || order_.empty()) return;
        job = std::move(order_.front());
        order_.pop_front();
      }
      Result<void> r = job->failed ? Fail("out of memory while compressing") : writeJob(*job, crc, size, compressed);
      if (!r) {
        fail(r.error());
        return;
      }
      std::lock_guard lock(mu_);
      inFlight_ -= job->budget;
      spaceCv_.notify_all();
    }
  }

  Result<void> writeJob(Job& job, std::uint32_t& crc, std::uint64_t& size, std::uint64_t& compressed) {
    if (job.piece) {
      const unsigned char* data = job.in.data() + job.dictSize;
      std::size_t n = job.in.size() - job.dictSize;
      if (job.first) {
        if (auto r = zip_.BeginEntry(job.meta); !r) return r;
        crc = 0;
        size = compressed = 0;
      }
      crc = job.first ? job.crc : Crc32Combine(crc, job.crc, n);
      size += n;
      const unsigned char* out = job.store ? data : job.out.data();
      std::size_t outSize = job.store ? n : job.out.size();
      if (auto r = zip_.Write(out, outSize); !r) return r;
      compressed += outSize;
      if (job.last) return zip_.EndEntry(crc, compressed, size);
      return {};
    }
    for (const BatchEntry& e : job.entries) {
      if (auto r = zip_.BeginEntry(e.meta); !r) return r;
      const unsigned char* out = e.meta.deflated ? job.out.data() + e.outOffset : job.in.data() + e.inOffset;
      std::size_t outSize = e.meta.deflated ? e.outSize : e.inSize;
      if (auto r = zip_.Write(out, outSize); !r) return r;
      if (auto r = zip_.EndEntry(e.crc, outSize, e.inSize); !r) return r;
    }
    return {};
  }

  ZipContainer zip_;
  std::mutex mu_;
  std::condition_variable workCv_, writeCv_, spaceCv_;
  std::deque<Job*> work_;
  std::deque<std::unique_ptr<Job>> order_;
  std::size_t inFlight_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  std::string error_;
  std::vector<std::thread> workers_;
  std::thread writer_;
};

// Reads `want` bytes (fewer at the end of the file) into `buf` at `at`.
Result<std::size_t> readFull(int fd, unsigned char* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::ErrnoText(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

class Archiver {
 public:
  Archiver(Pipeline& pipeline, const Options& options, dev_t zipDev, ino_t zipIno)
      : pipeline_(pipeline), options_(options), zipDev_(zipDev), zipIno_(zipIno) {}

  Result<void> add(const WalkEntry& e, const std::string& path, const struct stat& st) {
    if (st.st_dev == zipDev_ && st.st_ino == zipIno_) return {};  // never the archive itself
    switch (e.type) {
      case EntryType::Directory: {
        BatchEntry be;
        be.meta = metaFor(e.name, st, nullptr);
        if (auto r = queue(std::move(be), {}); !r) return r;
        entryDone();
        return {};
      }
      case EntryType::Symlink:
        return addSymlink(path, e.name, st);
      case EntryType::File:
        return addFile(path, e.name);
    }
    return {};
  }

  // Sends the last batch on its way.
  Result<void> flush() {
    if (!batch_) return {};
    return pipeline_.submit(std::move(batch_));
  }

  Progress progress;

 private:
  // Adds an entry with its content to the open batch, closing the batch when
  // it is full.
  Result<void> queue(BatchEntry e, std::string_view content) {
    if (batch_ && (batch_->in.size() + content.size() > kBatchBytes + kWholeMax ||
                   batch_->entries.size() >= kBatchEntries)) {
      if (auto r = flush(); !r) return r;
    }
    if (!batch_) {
      batch_ = std::make_unique<Job>();
      batch_->in.reserve(kBatchBytes);
    }
    e.inOffset = batch_->in.size();
    e.inSize = content.size();
    batch_->in.insert(batch_->in.end(), content.begin(), content.end());
    batch_->entries.push_back(std::move(e));
    if (batch_->in.size() >= kBatchBytes) return flush();
    return {};
  }

  Result<void> addSymlink(const std::string& path, const std::string& name, const struct stat& st) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return Fail(fmt::format("failed to read symbolic link {}: {}", path, errors::ErrnoText(errno)));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed under us: try again with room
    }
    BatchEntry be;
    be.meta = metaFor(name, st, &target);
    if (auto r = queue(std::move(be), target); !r) return r;
    entryDone();
    return {};
  }

  Result<void> addFile(const std::string& path, const std::string& name) {
    // O_NOFOLLOW and O_NONBLOCK: if the item was swapped for a link or a pipe
    // since it was examined, neither follow it nor hang on it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Fail(fmt::format("failed to open file {}: {}", path, errors::ErrnoText(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return Fail(fmt::format("failed to open file {}: {}", path, errors::ErrnoText(errno)));
    if (!S_ISREG(st.st_mode)) {
      if (options_.onWarning) options_.onWarning(detail::SkipMessage(st.st_mode, path));
      return {};
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    bool byExtension = HasCompressedExtension(name);
    auto readFailed = [&](const std::string& why) {
      return Fail(fmt::format("failed to read {}: {}", path, why));
    };

    if (size <= kWholeMax) {
      // Read one byte past the size seen, to notice a file that grew: its
      // content is read to the end like a large file's.
      content_.resize(static_cast<std::size_t>(size) + 1);
      auto got = readFull(fd.get(), content_.data(), content_.size());
      if (!got) return readFailed(got.error());
      if (*got <= size) {
        BatchEntry be;
        be.meta = metaFor(name, st, nullptr);
        be.isFile = true;
        be.forceStore = byExtension;
        if (auto r = queue(std::move(be), std::string_view(reinterpret_cast<const char*>(content_.data()), *got));
            !r) {
          return r;
        }
        progress.bytesRead += *got;
        entryDone();
        return {};
      }
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return readFailed(errors::ErrnoText(errno));
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (auto r = flush(); !r) return r;  // the pieces follow the entries before them

    EntryMeta meta = metaFor(name, st, nullptr);
    meta.large = size >= kLargeEntry;
    bool store = byExtension;
    bool first = true;
    std::vector<unsigned char> dict;
    std::uint64_t sinceReport = 0;
    for (;;) {
      auto job = std::make_unique<Job>();
      job->piece = true;
      job->in.reserve(dict.size() + kChunk);
      job->in = dict;
      job->dictSize = dict.size();
      job->in.resize(dict.size() + kChunk);
      auto got = readFull(fd.get(), job->in.data() + job->dictSize, kChunk);
      if (!got) return readFailed(got.error());
      job->in.resize(job->dictSize + *got);
      // A short read is the end of the file; a file that ends exactly at a
      // piece's end gets an empty last piece.
      bool last = *got < kChunk;
      if (first) {
        store = store || (*got >= kTrialMinSize &&
                          LooksIncompressible(job->in.data(), std::min<std::size_t>(*got, kSample)));
        meta.deflated = !store;
        job->meta = meta;
      }
      std::size_t keep = std::min<std::size_t>(kDict, job->in.size());
      dict.assign(job->in.end() - static_cast<std::ptrdiff_t>(keep), job->in.end());
      job->first = first;
      job->last = last;
      job->store = store;
      if (store) {
        // Stored pieces need no dictionary.
        job->in.erase(job->in.begin(), job->in.begin() + static_cast<std::ptrdiff_t>(job->dictSize));
        job->dictSize = 0;
      }
      first = false;
      progress.bytesRead += *got;
      sinceReport += *got;
      if (auto r = pipeline_.submit(std::move(job)); !r) return r;
      if (sinceReport >= kProgressEvery) {
        sinceReport = 0;
        report();
      }
      if (last) break;
    }
    entryDone();
    return {};
  }

  void entryDone() {
    ++progress.entries;
    report();
  }

  void report() {
    if (options_.onProgress) options_.onProgress(progress);
  }

  Pipeline& pipeline_;
  const Options& options_;
  dev_t zipDev_;
  ino_t zipIno_;
  std::unique_ptr<Job> batch_;
  std::vector<unsigned char> content_;
};

// The exclusions as paths relative to the root (lexically resolved, so
// "./data/" and "../work/data" name the same item); `all` when one of them is
// the root itself. One that lies outside the root or cannot be resolved
// excludes nothing.
struct RelativeExclusions {
  std::vector<std::string> paths;
  bool all = false;
};

RelativeExclusions relativeExclusions(const std::string& root, const std::vector<std::string>& exclusions) {
  RelativeExclusions out;
  if (exclusions.empty()) return out;
  auto rootAbs = absoluteClean(root);
  if (!rootAbs) return out;
  std::string prefix = *rootAbs == "/" ? "/" : *rootAbs + "/";
  for (const std::string& ex : exclusions) {
    auto abs = absoluteClean(joinPath(root, ex));
    if (!abs) continue;
    if (*abs == *rootAbs) {
      out.all = true;
    } else if (abs->starts_with(prefix)) {
      out.paths.push_back(abs->substr(prefix.size()));
    }
  }
  return out;
}

unsigned workerCount() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMaxWorkers);
}

Result<void> archiveInto(int zipFd, const std::string& root, const std::vector<std::string>& exclusions,
                         const Options& options) {
  struct stat zst {};
  if (::fstat(zipFd, &zst) != 0) return Fail("failed to create zip file: " + errors::ErrnoText(errno));

  RelativeExclusions ex = relativeExclusions(root, exclusions);
  WalkOptions walk;
  walk.onWarning = options.onWarning;
  if (!ex.paths.empty() || options.exclude) {
    walk.exclude = [&](std::string_view rel, bool isDir) {
      for (const std::string& p : ex.paths) {
        if (rel == p) return true;
      }
      return options.exclude && options.exclude(rel, isDir);
    };
  }

  Pipeline pipeline(zipFd, workerCount());
  Archiver archiver(pipeline, options, zst.st_dev, zst.st_ino);
  if (!ex.all) {
    auto walked = WalkRaw(root, walk, [&](const WalkEntry& e, const std::string& path,
                                                  const struct stat& st) { return archiver.add(e, path, st); });
    if (walked) walked = archiver.flush();
    if (!walked) return Fail("error walking directory: " + walked.error());
  }
  if (auto r = pipeline.finish(); !r) return Fail("failed to write zip file: " + r.error());
  return {};
}

}  // namespace

Result<void> CreateZipFileWithExclusions(const std::string& zipPath, const std::string& root,
                                         const std::vector<std::string>& exclusions, const Options& options) {
  // Owner-only: the archive holds the user's code and any secret in it, and
  // lives in a shared temporary directory while it is uploaded.
  Fd fd(::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail("failed to create zip file: " + errors::ErrnoText(errno));

  Result<void> result = archiveInto(fd.get(), root, exclusions, options);
  if (::close(fd.release()) != 0 && result) result = Fail("failed to finish zip file: " + errors::ErrnoText(errno));
  // A partial archive is of no use to anyone: leave nothing behind.
  if (!result) ::unlink(zipPath.c_str());
  return result;
}

Result<void> CreateZipFile(const std::string& zipPath, const std::string& root, const Options& options) {
  return CreateZipFileWithExclusions(zipPath, root, {}, options);
}

}  // namespace nimbrel::ziputil
