#pragma once
// Decides whether a file's content is worth deflating. Deflating data that is
// already compressed costs most of the archiving time and saves nothing, so such
// files are stored as they are (still a plain zip entry, method "stored"), or,
// for formats that begin with tables and metadata, deflated in that head only.

#include <cstddef>
#include <string_view>

namespace nimbrel::ziputil {

/// True for file names whose extension marks an already-compressed format
/// (archives, compressed streams, images, audio, video, packed model files).
bool HasCompressedExtension(std::string_view name);

/// True when a fast trial deflate of `data` (a file's first block) saves less
/// than 3%: the file is most likely compressed or random data.
bool LooksIncompressible(const unsigned char* data, std::size_t size);

/// How much of the start of a file compressed by its format is still worth
/// deflating: a JPEG's markers up to the end of its start-of-scan header, a
/// PNG's chunks up to its first image data, else the first 1 KiB; at most
/// 64 KiB and never more than `size`. Those heads hold tables and metadata
/// that deflate well; the payload after them would not.
std::size_t CompressibleHead(const unsigned char* data, std::size_t size);

}  // namespace nimbrel::ziputil
