/*
 * Writes content under a random temporary name and moves it to the final name on commit. Create
 * opens the directories and passes one to CreateAt, which makes the temporary file; Write, Close
 * and Commit follow in that order, and Commit closes the file itself if need be. Both names are
 * resolved against open directory descriptors. live_ records that the temporary name is still ours
 * to remove: a successful Commit, Discard and Disown clear it.
 */
#include "lib/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "lib/errors/errno_text.h"

namespace nimbrel::atomicfile {
namespace {

namespace fs = std::filesystem;

// Longest file name most file systems take (NAME_MAX).
constexpr std::size_t kNameMax = 255;
// Room kept for "." + "." + 10 random characters + ".tmp".
constexpr std::size_t kSuffixRoom = 16;

std::string randomPart() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  // sizeof counts the closing NUL, hence the minus one: the index runs from 0 to 35.
  for (int i = 0; i < 10; ++i) out += kAlphabet[gen() % (sizeof kAlphabet - 1)];
  return out;
}

void syncDirectory(int dirFd) {
  if (dirFd >= 0) (void)::fsync(dirFd);  // some file systems refuse this; the rename has happened
}

}  // namespace

std::string TempNameFor(std::string_view finalName) {
  std::string_view base = finalName;
  if (base.size() > kNameMax - kSuffixRoom) {
    base = base.substr(0, kNameMax - kSuffixRoom);
    // Never end inside a UTF-8 sequence.
    while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.remove_suffix(1);
    // What remains may end in a lead byte without its continuation bytes, so that goes too. For
    // 150 two-byte characters the cut at 239 leaves 119 of them and one lead byte; dropping it
    // gives 238 bytes, or 254 with the 16 added.
    if (!base.empty() && (static_cast<unsigned char>(base.back()) & 0x80) != 0) base.remove_suffix(1);
  }
  return fmt::format(".{}.{}.tmp", base, randomPart());
}

Result<AtomicFile> AtomicFile::Create(const fs::path& path, Options options) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int finalDir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (finalDir < 0) return Fail(errors::ErrnoText(errno));
  int tempDir = finalDir;
  if (!options.tempDirectory.empty()) {
    tempDir = ::open(options.tempDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempDir < 0) {
      // close may change errno, so the reason is saved first.
      int err = errno;
      ::close(finalDir);
      return Fail(errors::ErrnoText(err));
    }
  }
  // CreateAt does not take ownership of the descriptor, so a failure leaves both to be closed
  // here.
  auto file = CreateAt(tempDir, path.filename().string(), options);
  if (!file) {
    if (tempDir != finalDir) ::close(tempDir);
    ::close(finalDir);
    return Fail(file.error());
  }
  file->finalDirFd_ = finalDir;
  file->ownsFinalDir_ = true;
  file->tempDirFd_ = tempDir;
  // With no separate temporary directory both fields hold one descriptor, which must be closed
  // only once.
  file->ownsTempDir_ = tempDir != finalDir;
  fs::path tempDirPath = options.tempDirectory.empty() ? path.parent_path() : options.tempDirectory;
  file->tempPath_ = (tempDirPath / file->tempName_).string();
  return file;
}

Result<AtomicFile> AtomicFile::CreateAt(int dirFd, std::string_view name, Options options) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return Fail(fmt::format("not a file name: {}", name));
  AtomicFile f;
  f.tempDirFd_ = dirFd;
  f.finalDirFd_ = dirFd;
  f.sync_ = options.sync;
  f.finalName_ = std::string(name);
  // O_EXCL refuses a name already taken; another random name is then tried, up to eleven attempts
  // in all.
  for (int attempt = 0;; ++attempt) {
    f.tempName_ = TempNameFor(name);
    f.fd_ = ::openat(dirFd, f.tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(options.mode));
    if (f.fd_ >= 0) break;
    if (errno != EEXIST || attempt >= 10) return Fail(errors::ErrnoText(errno));
  }
  // Set only after the open succeeded: until then the name may be another's file, which the
  // destructor would remove.
  f.live_ = true;
  f.tempPath_ = f.tempName_;
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept { *this = std::move(other); }

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this == &other) return *this;
  // Drops the temporary file and descriptors held so far, which would otherwise leak when
  // overwritten.
  reset();
  fd_ = std::exchange(other.fd_, -1);
  tempDirFd_ = std::exchange(other.tempDirFd_, -1);
  finalDirFd_ = std::exchange(other.finalDirFd_, -1);
  ownsTempDir_ = std::exchange(other.ownsTempDir_, false);
  ownsFinalDir_ = std::exchange(other.ownsFinalDir_, false);
  sync_ = other.sync_;
  live_ = std::exchange(other.live_, false);
  tempName_ = std::move(other.tempName_);
  finalName_ = std::move(other.finalName_);
  tempPath_ = std::move(other.tempPath_);
  return *this;
}

AtomicFile::~AtomicFile() { reset(); }

void AtomicFile::reset() {
  // Must come before the directories are closed, as unlinkat needs tempDirFd_.
  Discard();
  if (ownsTempDir_ && tempDirFd_ >= 0) ::close(tempDirFd_);
  if (ownsFinalDir_ && finalDirFd_ >= 0) ::close(finalDirFd_);
  tempDirFd_ = finalDirFd_ = -1;
  ownsTempDir_ = ownsFinalDir_ = false;
}

Result<> AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail("the file is closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> AtomicFile::Close() {
  // Commit comes through here even when the caller has closed already, so that case succeeds while
  // the temporary file is live.
  if (fd_ < 0) return live_ ? Result<>{} : Fail("the file is gone");
  // Cleared before the steps that can fail, so no later call closes the same descriptor again.
  int fd = std::exchange(fd_, -1);
  if (sync_ && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(errors::ErrnoText(err));
  }
  if (::close(fd) != 0) return Fail(errors::ErrnoText(errno));
  return {};
}

Result<> AtomicFile::Commit(bool replace) {
  // The flush comes before the rename, so with sync_ the final name does not appear ahead of its
  // content on disk.
  if (auto closed = Close(); !closed) return closed;
  if (replace) {
    if (::renameat(tempDirFd_, tempName_.c_str(), finalDirFd_, finalName_.c_str()) != 0)
      return Fail(errors::ErrnoText(errno));
  } else if (::linkat(tempDirFd_, tempName_.c_str(), finalDirFd_, finalName_.c_str(), 0) != 0 &&
             errno != EEXIST) {
    // link refuses to replace, so a file made meanwhile is kept; file systems
    // without hard links get a rename when the name is still free.
    int err = errno;
    // Without following links, a link at the final name counts as taken even if its target is
    // missing.
    struct stat st {};
    if (::fstatat(finalDirFd_, finalName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        ::renameat(tempDirFd_, tempName_.c_str(), finalDirFd_, finalName_.c_str()) != 0)
      return Fail(errors::ErrnoText(err));
    live_ = false;
  }
  // After linkat the file has two names, and after EEXIST the temporary one is not needed; the
  // fallback rename has already used it up.
  if (live_ && !replace) ::unlinkat(tempDirFd_, tempName_.c_str(), 0);
  live_ = false;
  if (sync_) syncDirectory(finalDirFd_);
  return {};
}

void AtomicFile::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (live_) ::unlinkat(tempDirFd_, tempName_.c_str(), 0);
  live_ = false;
}

void AtomicFile::Disown() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  live_ = false;
}

}  // namespace nimbrel::atomicfile
