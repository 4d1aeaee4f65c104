#include "pkg/ziputil/deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace nimbrel::ziputil {

std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t sizeB) {
  return static_cast<std::uint32_t>(crc32_combine64(crcA, crcB, static_cast<z_off64_t>(sizeB)));
}

WholeDeflater::WholeDeflater(int level) : c_(libdeflate_alloc_compressor(level)) {}

WholeDeflater::~WholeDeflater() {
  if (c_ != nullptr) libdeflate_free_compressor(c_);
}

std::size_t WholeDeflater::Bound(std::size_t size) const { return libdeflate_deflate_compress_bound(c_, size); }

std::size_t WholeDeflater::Compress(const unsigned char* in, std::size_t size, unsigned char* out,
                                    std::size_t room) {
  if (c_ == nullptr) return 0;
  return libdeflate_deflate_compress(c_, in, size, out, room);
}

// zlib, since libdeflate cannot leave a stream open for the stored blocks. A
// small hash table (memory level 4): a head is at most 64 KiB, and the table is
// cleared for every file.
struct HeadDeflater::State {
  z_stream zs{};
  bool ok = false;
};

HeadDeflater::HeadDeflater() : s_(std::make_unique<State>()) {
  s_->ok = deflateInit2(&s_->zs, kArchiveLevel, Z_DEFLATED, -15, 4, Z_DEFAULT_STRATEGY) == Z_OK;
}

HeadDeflater::~HeadDeflater() {
  if (s_->ok) deflateEnd(&s_->zs);
}

namespace {
constexpr std::size_t kStoredMax = 65535;
}

std::size_t HeadDeflater::Bound(std::size_t size) {
  // The head's blocks (at most a few bytes over its size, plus the flush),
  // then five bytes per stored block.
  return size + size / 1000 + (size / kStoredMax + 2) * 5 + 64;
}

std::size_t HeadDeflater::Compress(const unsigned char* in, std::size_t size, std::size_t head, unsigned char* out,
                                   std::size_t room) {
  if (!s_->ok || head > size || room < Bound(size)) return 0;
  z_stream& zs = s_->zs;
  if (deflateReset(&zs) != Z_OK) return 0;
  const bool whole = head == size;
  zs.next_in = const_cast<unsigned char*>(in);
  zs.avail_in = static_cast<uInt>(head);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
  int rc = deflate(&zs, whole ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc != (whole ? Z_STREAM_END : Z_OK) || zs.avail_in != 0 || zs.avail_out == 0) return 0;
  std::size_t n = zs.total_out;
  if (whole) return n;
  // The sync flush left the stream on a byte boundary: each stored block is a
  // header byte (the last one marked final), its length and the length's
  // complement, then the bytes.
  for (std::size_t at = head; at < size;) {
    const std::size_t len = std::min(size - at, kStoredMax);
    const bool last = at + len == size;
    out[n++] = last ? 1 : 0;
    out[n++] = static_cast<unsigned char>(len & 0xFF);
    out[n++] = static_cast<unsigned char>(len >> 8);
    out[n++] = static_cast<unsigned char>(~len & 0xFF);
    out[n++] = static_cast<unsigned char>((~len >> 8) & 0xFF);
    std::memcpy(out + n, in + at, len);
    n += len;
    at += len;
  }
  return n;
}

// Pieces of large files use ISA-L's fastest level: about eight times the speed
// of libdeflate at level 6 on text, for output a few percent larger; large
// files are where the time goes, and the whole-file deflater's better ratio on
// everything else keeps the archive as small as one deflated at level 6.
struct ChunkDeflater::State {
  std::vector<std::uint8_t> levelBuf = std::vector<std::uint8_t>(ISAL_DEF_LVL1_DEFAULT);
  isal_zstream zs{};
};

ChunkDeflater::ChunkDeflater(int /*level*/) : s_(std::make_unique<State>()) {}

ChunkDeflater::~ChunkDeflater() = default;

bool ChunkDeflater::Compress(const unsigned char* dict, std::size_t dictSize, const unsigned char* in,
                             std::size_t size, bool last, std::vector<unsigned char>& out) {
  isal_zstream& zs = s_->zs;
  isal_deflate_init(&zs);
  zs.level = 1;
  zs.level_buf = s_->levelBuf.data();
  zs.level_buf_size = static_cast<std::uint32_t>(s_->levelBuf.size());
  zs.gzip_flag = IGZIP_DEFLATE;
  if (dictSize > 0 &&
      isal_deflate_set_dict(&zs, const_cast<unsigned char*>(dict), static_cast<std::uint32_t>(dictSize)) != COMP_OK) {
    return false;
  }
  zs.next_in = const_cast<unsigned char*>(in);
  zs.avail_in = static_cast<std::uint32_t>(size);
  zs.end_of_stream = last ? 1 : 0;
  zs.flush = last ? NO_FLUSH : SYNC_FLUSH;

  std::size_t start = out.size();
  // Stored blocks bound the output: five bytes per block of at most 64 KiB, and
  // a little for the flush and the final block.
  out.resize(start + size + size / 4096 * 5 + 1024);
  zs.next_out = out.data() + start;
  zs.avail_out = static_cast<std::uint32_t>(out.size() - start);
  // The compressor stops early only when the output is full: grow it and go on.
  for (;;) {
    if (isal_deflate(&zs) != COMP_OK) return false;
    if (zs.avail_out > 0) break;
    std::size_t produced = out.size() - start;
    out.resize(out.size() + 65536);
    zs.next_out = out.data() + start + produced;
    zs.avail_out = 65536;
  }
  if (zs.avail_in != 0 || (last && zs.internal_state.state != ZSTATE_END)) return false;
  out.resize(out.size() - zs.avail_out);
  return true;
}

}  // namespace nimbrel::ziputil
