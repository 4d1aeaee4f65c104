/*
 * Streams a ZIP archive to a descriptor through one buffer, an entry at a time: BeginEntry, any
 * number of Write calls, EndEntry, and Finish once at the end. The local header goes out with
 * blank CRC and sizes, which EndEntry patches in place, so the descriptor must be seekable.
 * EndEntry also builds the entry's central record; these gather in memory blocks that move to a
 * temporary file past a bound, and Finish appends them all. flushed_ + used_ is the current
 * archive position, and offsets taken from it serve both as recorded values and as file positions.
 */
#include "pkg/ziputil/zip_container.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/errors/errno_text.h"

namespace nimbrel::ziputil {
namespace {

constexpr std::size_t kOutBuffer = 1 << 20;
// In a 32-bit field this value means that the real one is in the ZIP64 field. The tests therefore
// use >=, as a size of exactly 0xFFFFFFFF cannot be stored directly.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// The high byte names the host system; it makes readers take the top half of the external
// attributes as a Unix mode.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;  // Unix, format 2.0
constexpr std::uint16_t kNeeds20 = 20;
constexpr std::uint16_t kNeeds45 = 45;  // ZIP64
constexpr std::uint16_t kFlagUtf8 = 1 << 11;

void le16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// DOS date and time in local time, as unzip tools read them; years before
// 1980 clamp to its start.
void dosDateTime(std::int64_t mtime, std::uint16_t& time, std::uint16_t& date) {
  std::time_t t = static_cast<std::time_t>(mtime);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Seconds are kept in steps of two: 13:45:31 gives 26624 + 1440 + 15 = 28079 and reads back as
  // 13:45:30.
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // 2024-03-09 gives (44 << 9) + (3 << 5) + 9 = 22633.
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The extended-timestamp field with the modification time only.
void utExtra(std::string& s, std::int64_t mtime) {
  // The field takes 9 bytes: id, length, a flag byte and four of time. BeginEntry and EndEntry
  // count on that 9 in their lengths and in the patch offset, so they must change together.
  le16(s, 0x5455);
  le16(s, 5);
  s.push_back(1);
  le32(s, static_cast<std::uint32_t>(static_cast<std::int32_t>(mtime)));
}

}  // namespace

// block_ is computed from centralInMemory_, which must therefore be declared before it in the
// class.
ZipContainer::ZipContainer(int fd, std::size_t centralInMemory)
    : fd_(fd),
      buf_(kOutBuffer),
      centralInMemory_(std::max<std::size_t>(centralInMemory, 1)),
      block_(std::min(kCentralBlock, centralInMemory_)) {}

// Only the temporary file is closed here. fd_ is left to the caller, and bytes still buffered are
// not written: that takes Finish.
ZipContainer::~ZipContainer() {
  if (spillFd_ >= 0) ::close(spillFd_);
}

// Moves the blocks of the central directory kept so far to the temporary
// file, after what it already holds.
Result<void> ZipContainer::spill() {
  if (spillFd_ < 0) {
    const char* dir = std::getenv("TMPDIR");
    std::string tmp = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    // The file has no name, so the system frees it once the descriptor is closed, even after a
    // crash.
    spillFd_ = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spillFd_ < 0) {
      // Without O_TMPFILE: a named file, unlinked at once.
      std::string name = tmp + "/nimbrel-central-XXXXXX";
      spillFd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (spillFd_ < 0) return Fail("temporary file for the central directory: " + errors::ErrnoText(errno));
      ::unlink(name.c_str());
    }
  }
  for (const std::string& block : central_) {
    std::size_t done = 0;
    while (done < block.size()) {
      // The explicit offset appends after earlier spills without relying on the descriptor's
      // position.
      ssize_t n = ::pwrite(spillFd_, block.data() + done, block.size() - done, static_cast<off_t>(spilled_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("temporary file for the central directory: " + errors::ErrnoText(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    spilled_ += block.size();
  }
  central_.clear();
  return {};
}

// Appends what was spilled, in order, to the archive.
Result<void> ZipContainer::copySpilled() {
  std::vector<char> chunk(kCentralBlock);
  std::uint64_t at = 0;
  while (at < spilled_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), spilled_ - at));
    ssize_t n = ::pread(spillFd_, chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Reading nothing before spilled_ is reached means the file is shorter than what was written;
    // errno says nothing then, so EIO stands in.
    if (n <= 0) return Fail("temporary file for the central directory: " + errors::ErrnoText(n < 0 ? errno : EIO));
    if (auto r = put(chunk.data(), static_cast<std::size_t>(n)); !r) return r;
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> ZipContainer::flush() {
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < used_) {
    ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::ErrnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  flushed_ += used_;
  used_ = 0;
  return {};
}

Result<void> ZipContainer::put(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The buffer must be emptied first, or this piece would land ahead of older bytes. Handling big
  // sizes here also ensures that what reaches the copy below fits an empty buffer.
  if (size >= buf_.size()) {
    // Large pieces go straight to the file.
    if (auto r = flush(); !r) return r;
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd_, p + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errors::ErrnoText(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    flushed_ += size;
    return {};
  }
  if (used_ + size > buf_.size()) {
    if (auto r = flush(); !r) return r;
  }
  std::memcpy(buf_.data() + used_, p, size);
  used_ += size;
  return {};
}

// Overwrites bytes already put, wherever they are now. With offset 100, size 12 and flushed_ at
// 106, six bytes go to the file and six to the start of the buffer. pwrite leaves the file
// position alone, so later appends still go to the end.
void ZipContainer::patch(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Bytes still in the buffer are patched there, the rest in the file.
  std::size_t inFile = offset < flushed_ ? static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed_ - offset)) : 0;
  if (inFile > 0) {
    ssize_t n = ::pwrite(fd_, p, inFile, static_cast<off_t>(offset));
    // Only the first failure is kept, for patchError to report; a short write counts as EIO.
    if (n != static_cast<ssize_t>(inFile) && patchErrno_ == 0) patchErrno_ = n < 0 ? errno : EIO;
  }
  if (inFile < size) {
    std::memcpy(buf_.data() + (offset + inFile - flushed_), p + inFile, size - inFile);
  }
}

Result<void> ZipContainer::patchError() const {
  if (patchErrno_ != 0) return Fail(errors::ErrnoText(patchErrno_));
  return {};
}

Result<void> ZipContainer::BeginEntry(const EntryMeta& meta) {
  meta_ = meta;
  // Taken before the header is put: EndEntry patches relative to it and records it in the central
  // directory.
  headerOffset_ = flushed_ + used_;
  dosDateTime(meta.mtime, dosTime_, dosDate_);

  std::string h;
  h.reserve(30 + meta.name.size() + 9 + 20);
  le32(h, 0x04034b50);
  le16(h, meta.large ? kNeeds45 : kNeeds20);
  le16(h, meta.utf8 ? kFlagUtf8 : 0);
  le16(h, meta.deflated ? 8 : 0);
  le16(h, dosTime_);
  le16(h, dosDate_);
  le32(h, 0);  // CRC-32, filled in by EndEntry
  // For a large entry both 32-bit sizes stay at this marker for good; the real ones go into the
  // ZIP64 field below.
  le32(h, meta.large ? kMax32 : 0);
  le32(h, meta.large ? kMax32 : 0);
  le16(h, static_cast<std::uint16_t>(meta.name.size()));
  le16(h, static_cast<std::uint16_t>(9 + (meta.large ? 20 : 0)));
  h += meta.name;
  utExtra(h, meta.mtime);
  // The room must be reserved now, because the entry's data follows directly and the header cannot
  // grow later.
  if (meta.large) {
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, 0);
    le64(h, 0);
  }
  return put(h.data(), h.size());
}

Result<void> ZipContainer::Write(const void* data, std::size_t size) { return put(data, size); }

Result<void> ZipContainer::EndEntry(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size) {
  // Without the ZIP64 field the header has only 32 bits per size, so such an entry has to fail.
  if (!meta_.large && (compressedSize >= kMax32 || size >= kMax32)) {
    return Fail("entry " + meta_.name + " outgrew its header (the file grew while it was read)");
  }
  unsigned char fixed[12];
  put32(fixed, crc);
  if (meta_.large) {
    // Offset 14 is where the CRC starts, followed directly by the compressed and the uncompressed
    // size; a small entry patches all 12 bytes at once.
    patch(headerOffset_ + 14, fixed, 4);
    unsigned char sizes[16];
    // ZIP64 puts the uncompressed size first, the reverse of the fixed header.
    put64(sizes, size);
    put64(sizes + 8, compressedSize);
    // Skips the fixed header, the name, the timestamp field and the ZIP64 id and length: 53 bytes
    // for a 10-byte name.
    patch(headerOffset_ + 30 + meta_.name.size() + 9 + 4, sizes, 16);
  } else {
    put32(fixed + 4, static_cast<std::uint32_t>(compressedSize));
    put32(fixed + 8, static_cast<std::uint32_t>(size));
    patch(headerOffset_ + 14, fixed, 12);
  }
  if (auto r = patchError(); !r) return r;

  // The central record: sizes and offset that do not fit go to a ZIP64 field.
  std::string z64;
  // Unlike the local header, this field holds only the values that overflow, in this fixed order.
  // A 5 GiB file deflated to 1 GiB at offset 0 stores just its size, for an extra length of 9 + 4
  // + 8 = 21.
  bool bigSize = size >= kMax32, bigComp = compressedSize >= kMax32, bigOff = headerOffset_ >= kMax32;
  if (bigSize) le64(z64, size);
  if (bigComp) le64(z64, compressedSize);
  if (bigOff) le64(z64, headerOffset_);

  std::string c;
  c.reserve(46 + meta_.name.size() + 9 + 4 + z64.size());
  le32(c, 0x02014b50);
  le16(c, kMadeByUnix);
  le16(c, meta_.large || !z64.empty() ? kNeeds45 : kNeeds20);
  le16(c, meta_.utf8 ? kFlagUtf8 : 0);
  le16(c, meta_.deflated ? 8 : 0);
  le16(c, dosTime_);
  le16(c, dosDate_);
  le32(c, crc);
  le32(c, bigComp ? kMax32 : static_cast<std::uint32_t>(compressedSize));
  le32(c, bigSize ? kMax32 : static_cast<std::uint32_t>(size));
  le16(c, static_cast<std::uint16_t>(meta_.name.size()));
  le16(c, static_cast<std::uint16_t>(9 + (z64.empty() ? 0 : 4 + z64.size())));
  le16(c, 0);  // comment
  le16(c, 0);  // disk
  le16(c, 0);  // internal attributes
  le32(c, static_cast<std::uint32_t>(meta_.mode) << 16);
  le32(c, bigOff ? kMax32 : static_cast<std::uint32_t>(headerOffset_));
  c += meta_.name;
  utExtra(c, meta_.mtime);
  if (!z64.empty()) {
    le16(c, 0x0001);
    le16(c, static_cast<std::uint16_t>(z64.size()));
    c += z64;
  }
  // The central directory grows in blocks of kCentralBlock: one string
  // doubling its capacity would hold up to three times the directory at once
  // (old buffer, new buffer, slack), which for 100,000 entries is tens of MiB.
  if (central_.empty() || central_.back().size() + c.size() > central_.back().capacity()) {
    // Past the bound, the full blocks go to disk before a new one is started.
    if (!central_.empty() && central_.size() * block_ >= centralInMemory_) {
      // Spilling takes every block, the partly filled last one included, so the records keep their
      // order.
      if (auto r = spill(); !r) return r;
    }
    central_.emplace_back();
    // A record longer than a block gets one of its own size, so the append below does not
    // reallocate.
    central_.back().reserve(std::max(block_, c.size()));
  }
  central_.back() += c;
  centralBytes_ += c.size();
  ++entries_;
  return {};
}

Result<void> ZipContainer::Finish() {
  // Both values are fixed before any directory byte is put, since put moves the position.
  std::uint64_t cdOffset = flushed_ + used_;
  std::uint64_t cdSize = centralBytes_;
  // Spilled records are older than those in memory and must come first.
  if (spilled_ > 0) {
    if (auto r = copySpilled(); !r) return r;
  }
  for (std::string& block : central_) {
    if (auto r = put(block.data(), block.size()); !r) return r;
    // Frees each block as soon as it is put, rather than all of them at the end.
    std::string().swap(block);
  }
  central_.clear();

  std::string e;
  bool z64 = entries_ >= 0xFFFF || cdOffset >= kMax32 || cdSize >= kMax32;
  if (z64) {
    std::uint64_t recordOffset = cdOffset + cdSize;
    le32(e, 0x06064b50);  // ZIP64 end of central directory record
    // The size of the rest of the record, without the 4-byte signature and this 8-byte field: 2 +
    // 2 + 4 + 4 + 4 * 8 = 44.
    le64(e, 44);
    le16(e, kMadeByUnix);
    le16(e, kNeeds45);
    le32(e, 0);
    le32(e, 0);
    le64(e, entries_);
    le64(e, entries_);
    le64(e, cdSize);
    le64(e, cdOffset);
    le32(e, 0x07064b50);  // its locator
    le32(e, 0);
    le64(e, recordOffset);
    le32(e, 1);
  }
  le32(e, 0x06054b50);
  le16(e, 0);
  le16(e, 0);
  std::uint16_t count = entries_ >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(entries_);
  le16(e, count);
  le16(e, count);
  // Values that do not fit are replaced by the marker, which sends readers to the ZIP64 record
  // written above.
  le32(e, cdSize >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdSize));
  le32(e, cdOffset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdOffset));
  le16(e, 0);
  if (auto r = put(e.data(), e.size()); !r) return r;
  if (auto r = flush(); !r) return r;
  return patchError();
}

}  // namespace nimbrel::ziputil
