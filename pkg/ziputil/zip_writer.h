#pragma once
// A thin streaming zip writer over libarchive: entries go straight to a file
// descriptor through a fixed-size block buffer, so memory use stays constant.

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "pkg/errors/errors.h"

struct archive;

namespace nimbrel::ziputil {

class ZipWriter {
 public:
  /// Writes to `fd`, which the caller keeps owning and closes.
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<void> Open();
  /// A stored directory entry; `name` ends in "/".
  Result<void> AddDirectory(const std::string& name, const struct stat& st);
  /// A link entry whose data is the link's target, as unzip restores it.
  Result<void> AddSymlink(const std::string& name, const struct stat& st, const std::string& target);
  /// Starts a file entry of st.st_size bytes, deflated unless `store`.
  Result<void> BeginFile(const std::string& name, const struct stat& st, bool store);
  /// Appends content to the current file entry.
  Result<void> WriteData(const void* data, std::size_t size);
  /// Writes the central directory. The archive is complete once this succeeds.
  Result<void> Finish();

 private:
  Result<void> writeHeader(const std::string& name, const struct stat& st, const std::string* linkTarget);
  std::string lastError() const;

  int fd_;
  struct archive* a_;
};

}  // namespace nimbrel::ziputil
