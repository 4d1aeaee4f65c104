#pragma once
// The zip container: local headers, entry data as it comes (already deflated
// or stored), the central directory and its end records. Entries carry Unix
// modes (made by Unix) and an extended-timestamp field with the modification
// time, and are marked UTF-8 when their name is. ZIP64 records are written only
// where a size, an offset or the entry count needs them.
//
// The writer streams: a local header goes out before the entry's data, with
// the CRC and sizes filled in afterwards (in the output buffer, or with pwrite
// once flushed), so an entry never has to be held in memory whole and no data
// descriptors are needed. The output must therefore be a regular file.
//
// The central directory is kept in memory up to a bound (8 MiB, about 100,000
// entries); past it, full blocks go to an unnamed temporary file in $TMPDIR
// and are copied into the archive at the end, so a tree of millions of files
// packs in bounded memory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace nimbrel::ziputil {

struct EntryMeta {
  std::string name;
  mode_t mode = 0;           ///< full st_mode (type and permission bits)
  std::int64_t mtime = 0;    ///< seconds since the epoch
  bool deflated = false;     ///< method 8, else stored
  bool utf8 = false;         ///< name marked as UTF-8
  bool large = false;        ///< may reach 4 GiB: sizes go to a ZIP64 field
};

class ZipContainer {
 public:
  /// Writes to `fd` (a regular file, at its start), which the caller keeps
  /// owning and closes.
  explicit ZipContainer(int fd, std::size_t centralInMemory = kCentralInMemory);
  ~ZipContainer();
  ZipContainer(const ZipContainer&) = delete;
  ZipContainer& operator=(const ZipContainer&) = delete;

  Result<void> BeginEntry(const EntryMeta& meta);
  Result<void> Write(const void* data, std::size_t size);
  /// Completes the entry begun last with its CRC-32 and sizes.
  Result<void> EndEntry(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size);
  /// Writes the central directory and flushes. The archive is complete once
  /// this succeeds.
  Result<void> Finish();

  std::uint64_t Entries() const { return entries_; }
  /// Bytes of the central directory that went to the temporary file.
  std::uint64_t Spilled() const { return spilled_; }

  static constexpr std::size_t kCentralInMemory = 8u << 20;

 private:
  Result<void> flush();
  Result<void> put(const void* data, std::size_t size);
  void patch(std::uint64_t offset, const void* data, std::size_t size);
  Result<void> patchError() const;
  Result<void> spill();
  Result<void> copySpilled();

  int fd_;
  std::vector<unsigned char> buf_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;  // bytes already in the file before buf_
  int patchErrno_ = 0;

  // The entry in progress.
  EntryMeta meta_;
  std::uint64_t headerOffset_ = 0;
  std::uint16_t dosTime_ = 0, dosDate_ = 0;

  static constexpr std::size_t kCentralBlock = 1u << 20;
  std::size_t centralInMemory_;
  std::size_t block_;                 // size of one block of the central directory
  std::vector<std::string> central_;  // the central directory not spilled yet, in blocks
  std::uint64_t centralBytes_ = 0;    // all of it, spilled or not
  int spillFd_ = -1;
  std::uint64_t spilled_ = 0;
  std::uint64_t entries_ = 0;
};

}  // namespace nimbrel::ziputil
