#include "pkg/ziputil/compressible.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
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

}  // namespace nimbrel::ziputil
