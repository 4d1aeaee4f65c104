#pragma once
// Writing a file so that readers see the old content or the new one, never a
// part: the content goes to a temporary file in the same directory (hidden,
// with a random part, its name within NAME_MAX whatever the final name), is
// flushed to disk, and is renamed over the final name once complete. On every
// other way out the temporary file is removed.
//
// The temporary file is created with O_EXCL and O_NOFOLLOW, so a link planted
// under its name is never written through; the rename replaces a link at the
// final name instead of following it. Created "at" an open directory, the
// caller decides how that directory was reached (a download opens every
// folder without following links).
//
//   auto file = atomicfile::AtomicFile::Create("/home/u/.config/x.json");
//   if (!file) return Fail(file.error());
//   if (auto w = file->Write(text); !w) return Fail(w.error());
//   if (auto c = file->Commit(); !c) return Fail(c.error());

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::atomicfile {

struct Options {
  /// Permission bits of the new file (the umask applies).
  unsigned mode = 0666;
  /// Flush the content (and the directory after the rename) to disk. Off
  /// for many small files where a crash may lose the last ones anyway.
  bool sync = true;
  /// Where the temporary file goes when not beside the final name (for a
  /// directory that takes no new file); the rename must then cross
  /// directories and may fail across file systems.
  std::filesystem::path tempDirectory = {};
};

class AtomicFile {
 public:
  /// A temporary file for `path` (its directory as given; links in it are
  /// followed). Fails with the system's reason.
  static Result<AtomicFile> Create(const std::filesystem::path& path, Options options = {});
  /// A temporary file for `name` (one path component) in the directory open
  /// as `dirFd`, which must stay open until the file is committed or gone.
  static Result<AtomicFile> CreateAt(int dirFd, std::string_view name, Options options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  /// Removes the temporary file unless it was committed or disowned.
  ~AtomicFile();

  /// The open temporary file (-1 once closed).
  int Fd() const { return fd_; }
  /// The temporary file's path (its name alone when created at a directory).
  const std::string& TempPath() const { return tempPath_; }

  /// Writes all of `data`; fails with the system's reason.
  Result<> Write(std::string_view data);
  /// Flushes (with Options::sync) and closes the temporary file, keeping it.
  Result<> Close();
  /// Closes and renames the temporary file over the final name. With
  /// `replace` false an existing final file is kept (and that is success).
  Result<> Commit(bool replace = true);
  /// Removes the temporary file now.
  void Discard();
  /// The caller moved the closed temporary file away itself; nothing is
  /// removed any more.
  void Disown();

 private:
  AtomicFile() = default;
  void reset();

  int fd_ = -1;
  int tempDirFd_ = -1;   // where the temporary file is
  int finalDirFd_ = -1;  // where the final name is
  bool ownsTempDir_ = false;
  bool ownsFinalDir_ = false;
  bool sync_ = true;
  bool live_ = false;  // the temporary file exists and is ours to remove
  std::string tempName_;
  std::string finalName_;
  std::string tempPath_;
};

/// A hidden name for the temporary file of `finalName`: "." + (the start of)
/// the final name + "." + a random part + ".tmp", at most 255 bytes.
std::string TempNameFor(std::string_view finalName);

}  // namespace nimbrel::atomicfile
