#include "pkg/ziputil/compressible.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/strutil/strutil.h"

namespace nimbrel::ziputil {

bool HasCompressedExtension(std::string_view name) {
  // Formats whose payload is compressed by design. Not here: .npy, .pkl, .bin,
  // .safetensors, .parquet and the like, which may hold raw data; the trial
  // deflate decides for those.
  static constexpr std::array<std::string_view, 41> kExtensions{
      "7z",  "apk",  "avif", "br",   "bz2",  "cab",  "deb", "docx", "epub", "flac", "gif",
      "gz",  "heic", "jar",  "jpeg", "jpg",  "lz",   "lz4", "lzma", "m4a",  "mkv",  "mov",
      "mp3", "mp4",  "npz",  "ogg",  "png",  "pptx", "pt",  "pth",  "rar",  "rpm",  "tgz",
      "txz", "webm", "webp", "whl",  "xlsx", "xz",   "zip", "zst"};
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
      dot + 1 == name.size()) {
    return false;
  }
  if (name.size() - dot - 1 > 5) return false;
  const std::string ext = strutil::ToLowerASCII(name.substr(dot + 1));
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool LooksIncompressible(const unsigned char* data, std::size_t size) {
  if (size == 0) return false;
  z_stream zs{};
  // Raw deflate at the fastest level: only the output size matters here.
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  thread_local std::vector<unsigned char> out;
  out.resize(deflateBound(&zs, static_cast<uLong>(size)));
  zs.next_in = const_cast<unsigned char*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  return produced * 100 >= size * 97;
}

std::size_t CompressibleHead(const unsigned char* d, std::size_t size) {
  constexpr std::size_t kGeneric = 1u << 10, kMost = 64u << 10;
  auto within = [&](std::size_t n) { return std::min({n, size, kMost}); };
  // Both walks stop after a bounded number of segments: a damaged or crafted
  // file falls back to the generic head.
  constexpr int kSegments = 256;
  if (size >= 4 && d[0] == 0xFF && d[1] == 0xD8) {
    std::size_t pos = 2;
    for (int i = 0; i < kSegments && pos + 4 <= size && d[pos] == 0xFF; ++i) {
      const unsigned marker = d[pos + 1];
      if (marker == 0xFF) {  // a fill byte before the marker
        ++pos;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
        pos += 2;
        continue;
      }
      const std::size_t length = (std::size_t{d[pos + 2]} << 8) | d[pos + 3];
      if (length < 2) break;
      pos += 2 + length;
      if (marker == 0xDA) return within(pos);  // the entropy-coded data follows
    }
  }
  static constexpr unsigned char kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(d, kPNG, sizeof kPNG) == 0) {
    std::size_t pos = 8;
    for (int i = 0; i < kSegments && pos + 8 <= size; ++i) {
      const std::size_t length = (std::size_t{d[pos]} << 24) | (std::size_t{d[pos + 1]} << 16) |
                                 (std::size_t{d[pos + 2]} << 8) | d[pos + 3];
      if (std::memcmp(d + pos + 4, "IDAT", 4) == 0) return within(pos + 8);
      pos += 12 + length;
    }
  }
  return within(kGeneric);
}

}  // namespace nimbrel::ziputil
