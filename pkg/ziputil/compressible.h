#pragma once
// Decides whether a file's content is worth deflating. Deflating data that is
// already compressed costs most of the archiving time and saves nothing, so such
// files are stored as they are (still a plain zip entry, method "stored").

#include <cstddef>
#include <string_view>

namespace nimbrel::ziputil {

/// True for file names whose extension marks an already-compressed format
/// (archives, compressed streams, images, audio, video, packed model files).
bool HasCompressedExtension(std::string_view name);

/// True when a fast trial deflate of `data` (a file's first block) saves less
/// than 3%: the file is most likely compressed or random data.
bool LooksIncompressible(const unsigned char* data, std::size_t size);

}  // namespace nimbrel::ziputil
