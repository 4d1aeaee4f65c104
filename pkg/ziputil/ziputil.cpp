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

#include "pkg/logger/logger.h"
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

const char* specialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

class Archiver {
 public:
  Archiver(ZipWriter& writer, const Options& options, std::string zipAbs, dev_t zipDev, ino_t zipIno)
      : writer_(writer), options_(options), zipAbs_(std::move(zipAbs)), zipDev_(zipDev), zipIno_(zipIno) {}

  std::vector<std::string> exclusions;

  // Walks `path` (the root joined with `rel`; `rel` is empty for the root).
  Result<void> visit(const std::string& path, const std::string& rel, const struct stat& st) {
    auto abs = absoluteClean(path);
    if (!abs) return Fail("failed to get absolute path: " + abs.error());
    if (*abs == zipAbs_ || (st.st_dev == zipDev_ && st.st_ino == zipIno_))
      return {};  // never the archive itself
    for (const std::string& ex : exclusions) {
      // A left-out directory is not descended into: nothing below it could be archived.
      if (*abs == ex || (*abs + "/").starts_with(ex + "/")) return {};
    }

    if (S_ISDIR(st.st_mode)) return visitDirectory(path, rel, st);
    if (S_ISLNK(st.st_mode)) return addSymlink(path, rel, st);
    if (S_ISREG(st.st_mode)) return addFile(path, rel.empty() ? "." : rel);
    logger::GetLogger().Warning(
        fmt::format("skipping {} {}: only regular files, directories and symbolic links are archived",
                    specialKind(st.st_mode), path));
    return {};
  }

  Progress progress;

 private:
  Result<void> visitDirectory(const std::string& path, const std::string& rel, const struct stat& st) {
    std::string name = rel.empty() ? "./" : rel;
    if (name.back() != '/') name += '/';
    if (auto r = writer_.AddDirectory(name, st); !r) {
      return Fail(fmt::format("failed to create directory entry for {}: {}", path, r.error()));
    }
    entryDone();

    std::vector<std::string> names;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
      if (!dir) return Fail(fmt::format("open {}: {}", path, errnoText(errno)));
      errno = 0;
      while (const dirent* d = ::readdir(dir.get())) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
          names.emplace_back(d->d_name);
        errno = 0;
      }
      if (errno != 0) return Fail(fmt::format("readdir {}: {}", path, errnoText(errno)));
    }
    std::sort(names.begin(), names.end());  // std::string orders by unsigned bytes

    for (const std::string& n : names) {
      std::string childPath = joinPath(path, n);
      std::string childRel = rel.empty() ? n : rel + "/" + n;
      struct stat cst {};
      if (::lstat(childPath.c_str(), &cst) != 0)
        return Fail(fmt::format("lstat {}: {}", childPath, errnoText(errno)));
      if (auto r = visit(childPath, childRel, cst); !r) return r;
    }
    return {};
  }

  Result<void> addSymlink(const std::string& path, const std::string& rel, const struct stat& st) {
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
    std::string name = rel.empty() ? "." : rel;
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
      logger::GetLogger().Warning(
          fmt::format("skipping {} {}: only regular files, directories and symbolic links are archived",
                      specialKind(st.st_mode), path));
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
  std::string zipAbs_;
  dev_t zipDev_;
  ino_t zipIno_;
  std::unique_ptr<unsigned char[]> buffer_;
};

Result<void> archiveInto(int zipFd, const std::string& zipAbs, const std::string& root,
                         const std::vector<std::string>& exclusions, const Options& options) {
  struct stat zst {};
  if (::fstat(zipFd, &zst) != 0) return Fail("failed to create zip file: " + errnoText(errno));
  ZipWriter writer(zipFd);
  if (auto r = writer.Open(); !r) return Fail("failed to create zip file: " + r.error());

  Archiver archiver(writer, options, zipAbs, zst.st_dev, zst.st_ino);
  for (const std::string& ex : exclusions) {
    // An exclusion that cannot be resolved excludes nothing.
    if (auto abs = absoluteClean(joinPath(root, ex))) archiver.exclusions.push_back(*abs);
  }

  Result<void> walked;
  // The root itself is followed when it is a link: it is the directory the user named.
  struct stat rst {};
  if (::stat(root.c_str(), &rst) != 0) {
    walked = Fail(fmt::format("stat {}: {}", root, errnoText(errno)));
  } else {
    walked = archiver.visit(root, "", rst);
  }
  if (!walked) return Fail("error walking directory: " + walked.error());

  if (auto r = writer.Finish(); !r) return Fail("failed to finish zip file: " + r.error());
  return {};
}

}  // namespace

Result<void> CreateZipFileWithExclusions(const std::string& zipPath, const std::string& root,
                                         const std::vector<std::string>& exclusions, const Options& options) {
  // Owner-only: the archive holds the user's code and any secret in it, and
  // lives in a shared temporary directory while it is uploaded.
  Fd fd(::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail("failed to create zip file: " + errnoText(errno));

  Result<void> result;
  if (auto zipAbs = absoluteClean(zipPath); !zipAbs) {
    result = Fail("failed to get absolute path of zip file: " + zipAbs.error());
  } else {
    result = archiveInto(fd.get(), *zipAbs, root, exclusions, options);
  }
  if (::close(fd.release()) != 0 && result) result = Fail("failed to finish zip file: " + errnoText(errno));
  // A partial archive is of no use to anyone: leave nothing behind.
  if (!result) ::unlink(zipPath.c_str());
  return result;
}

Result<void> CreateZipFile(const std::string& zipPath, const std::string& root, const Options& options) {
  return CreateZipFileWithExclusions(zipPath, root, {}, options);
}

}  // namespace nimbrel::ziputil
