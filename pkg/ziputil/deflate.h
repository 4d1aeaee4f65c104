#pragma once
// The two deflaters of the archiver, one per kind of input:
//   - WholeDeflater compresses a file held whole in memory in one call
//     (libdeflate: the fastest at a given ratio, but it cannot continue a
//     stream);
//   - ChunkDeflater compresses one piece of a large file so that the pieces,
//     joined in order, form one deflate stream: each piece is primed with the
//     32 KiB of input before it as its dictionary and ends on a byte boundary
//     (a sync flush), the last one with the final block. The pieces of one
//     file are then compressed on several cores at once.
// CRC-32 runs on libdeflate's folding implementation; zlib combines the CRCs of
// pieces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_compressor;

namespace nimbrel::ziputil {

std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size);
/// The CRC of A followed by B from crc(A), crc(B) and B's length.
std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t sizeB);

/// The deflate level the archiver uses for every entry it compresses.
inline constexpr int kArchiveLevel = 6;

class WholeDeflater {
 public:
  explicit WholeDeflater(int level = kArchiveLevel);
  ~WholeDeflater();
  WholeDeflater(const WholeDeflater&) = delete;
  WholeDeflater& operator=(const WholeDeflater&) = delete;

  /// Room `out` needs for `size` bytes of any input.
  std::size_t Bound(std::size_t size) const;
  /// Raw deflate of `in` into `out` (at least Bound(size) bytes); the
  /// compressed size.
  std::size_t Compress(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t room);

 private:
  ::libdeflate_compressor* c_;
};

/// Deflates the head of a file and stores the rest, as one deflate stream:
/// the head's blocks end on a byte boundary (a sync flush) and stored blocks
/// carry the remaining bytes as they are. For files compressed by their
/// format, whose tables and metadata still shrink while their payload would
/// not: the entry gets what deflating saves for the price of the head alone.
class HeadDeflater {
 public:
  HeadDeflater();
  ~HeadDeflater();
  HeadDeflater(const HeadDeflater&) = delete;
  HeadDeflater& operator=(const HeadDeflater&) = delete;

  /// Room `out` needs for a file of `size` bytes.
  static std::size_t Bound(std::size_t size);
  /// The stream for `in` with its first `head` bytes deflated, in `out` (at
  /// least Bound(size) bytes); its size, 0 when the compressor fails.
  std::size_t Compress(const unsigned char* in, std::size_t size, std::size_t head, unsigned char* out,
                       std::size_t room);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class ChunkDeflater {
 public:
  explicit ChunkDeflater(int level = kArchiveLevel);
  ~ChunkDeflater();
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;

  /// Compresses `in` (after `dictSize` bytes of dictionary at `dict`) and
  /// appends the piece to `out`. `last` ends the stream. False only when the
  /// compressor fails (out of memory).
  bool Compress(const unsigned char* dict, std::size_t dictSize, const unsigned char* in, std::size_t size,
                bool last, std::vector<unsigned char>& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace nimbrel::ziputil
