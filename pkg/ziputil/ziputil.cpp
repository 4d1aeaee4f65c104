#include "pkg/ziputil/ziputil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "pkg/ziputil/compressible.h"
#include "pkg/ziputil/zip_writer.h"

namespace nimbrel::ziputil {
namespace {

// File contents are read in blocks of this size; the first block of a large
// file doubles as the sample for the compressibility trial.
constexpr std::size_t kReadBlock = 256 * 1024;
// Files smaller than this are always deflated: the trial would cost as much as
// the compression it might save.
constexpr std::size_t kTrialMinSize = 64 * 1024;
// Progress is reported at least this often within a long file.
constexpr std::uint64_t kProgressEvery = 8u << 20;

std::string errnoText(int err) { return std::strerror(err); }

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

class Archiver {
 public:
  Archiver(ZipWriter& writer, const Options& options, dev_t zipDev, ino_t zipIno)
      : writer_(writer), options_(options), zipDev_(zipDev), zipIno_(zipIno) {}

  Result<void> add(const WalkEntry& e, const std::string& path, const struct stat& st) {
    if (st.st_dev == zipDev_ && st.st_ino == zipIno_) return {};  // never the archive itself
    switch (e.type) {
      case EntryType::Directory:
        if (auto r = writer_.AddDirectory(e.name, st); !r) {
          return Fail(fmt::format("failed to create directory entry for {}: {}", path, r.error()));
        }
        entryDone();
        return {};
      case EntryType::Symlink:
        return addSymlink(path, e.name, st);
      case EntryType::File:
        return addFile(path, e.name);
    }
    return {};
  }

  Progress progress;

 private:
  Result<void> addSymlink(const std::string& path, const std::string& name, const struct stat& st) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return Fail(fmt::format("failed to read symbolic link {}: {}", path, errnoText(errno)));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed under us: try again with room
    }
    if (auto r = writer_.AddSymlink(name, st, target); !r) {
      return Fail(fmt::format("failed to create zip entry for {}: {}", path, r.error()));
    }
    entryDone();
    return {};
  }

  Result<void> addFile(const std::string& path, const std::string& name) {
    // O_NOFOLLOW and O_NONBLOCK: if the item was swapped for a link or a pipe
    // since it was examined, neither follow it nor hang on it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Fail(fmt::format("failed to open file {}: {}", path, errnoText(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return Fail(fmt::format("failed to open file {}: {}", path, errnoText(errno)));
    if (!S_ISREG(st.st_mode)) {
      if (options_.onWarning) options_.onWarning(detail::SkipMessage(st.st_mode, path));
      return {};
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(kReadBlock);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

    // Read the first block before the header: it decides the method.
    std::size_t first = 0;
    bool eof = false;
    if (auto r = readBlock(fd.get(), first, eof); !r)
      return Fail(fmt::format("failed to write {} to zip: {}", path, r.error()));
    bool store =
        HasCompressedExtension(name) || (size >= kTrialMinSize && LooksIncompressible(buffer_.get(), first));

    if (auto r = writer_.BeginFile(name, st, store); !r) {
      return Fail(fmt::format("failed to create zip entry for {}: {}", path, r.error()));
    }
    std::uint64_t sinceReport = 0;
    std::size_t n = first;
    for (;;) {
      if (n > 0) {
        if (auto r = writer_.WriteData(buffer_.get(), n); !r) {
          return Fail(fmt::format("failed to write {} to zip: {}", path, r.error()));
        }
        progress.bytesRead += n;
        sinceReport += n;
        if (sinceReport >= kProgressEvery) {
          sinceReport = 0;
          report();
        }
      }
      if (eof) break;
      if (auto r = readBlock(fd.get(), n, eof); !r)
        return Fail(fmt::format("failed to write {} to zip: {}", path, r.error()));
    }
    entryDone();
    return {};
  }

  // Fills the buffer as far as the file allows; `eof` once the file is exhausted.
  Result<void> readBlock(int fd, std::size_t& got, bool& eof) {
    got = 0;
    while (got < kReadBlock) {
      ssize_t n = ::read(fd, buffer_.get() + got, kReadBlock - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoText(errno));
      }
      if (n == 0) {
        eof = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

  void entryDone() {
    ++progress.entries;
    report();
  }

  void report() {
    if (options_.onProgress) options_.onProgress(progress);
  }

  ZipWriter& writer_;
  const Options& options_;
  dev_t zipDev_;
  ino_t zipIno_;
  std::unique_ptr<unsigned char[]> buffer_;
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

Result<void> archiveInto(int zipFd, const std::string& root, const std::vector<std::string>& exclusions,
                         const Options& options) {
  struct stat zst {};
  if (::fstat(zipFd, &zst) != 0) return Fail("failed to create zip file: " + errnoText(errno));
  ZipWriter writer(zipFd);
  if (auto r = writer.Open(); !r) return Fail("failed to create zip file: " + r.error());

  RelativeExclusions ex = relativeExclusions(root, exclusions);
  WalkOptions walk;
  walk.onWarning = options.onWarning;
  walk.exclude = [&](std::string_view rel, bool isDir) {
    for (const std::string& p : ex.paths) {
      if (rel == p) return true;
    }
    return options.exclude && options.exclude(rel, isDir);
  };

  Archiver archiver(writer, options, zst.st_dev, zst.st_ino);
  if (!ex.all) {
    auto walked = detail::WalkRaw(root, walk, [&](const WalkEntry& e, const std::string& path,
                                                  const struct stat& st) { return archiver.add(e, path, st); });
    if (!walked) return Fail("error walking directory: " + walked.error());
  }

  if (auto r = writer.Finish(); !r) return Fail("failed to finish zip file: " + r.error());
  return {};
}

}  // namespace

Result<void> CreateZipFileWithExclusions(const std::string& zipPath, const std::string& root,
                                         const std::vector<std::string>& exclusions, const Options& options) {
  Fd fd(::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Fail("failed to create zip file: " + errnoText(errno));

  Result<void> result = archiveInto(fd.get(), root, exclusions, options);
  if (::close(fd.release()) != 0 && result) result = Fail("failed to finish zip file: " + errnoText(errno));
  // A partial archive is of no use to anyone: leave nothing behind.
  if (!result) ::unlink(zipPath.c_str());
  return result;
}

Result<void> CreateZipFile(const std::string& zipPath, const std::string& root, const Options& options) {
  return CreateZipFileWithExclusions(zipPath, root, {}, options);
}

}  // namespace nimbrel::ziputil
