// The job stream's line reader, fed the input in chunks whose sizes come from
// the input itself: lines never hold a line feed, never exceed
// the limit, and the part held back for an unfinished line stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/richstreamer/linereader.h"

using nimbrel::richstreamer::LineReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size (1 to 256 bytes); the rest is the stream.
  std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  LineReader reader;
  std::size_t bytes = 0, lines = 0;
  auto onLine = [&](std::string_view line) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    if (line.size() > LineReader::kMaxLineBytes) std::abort();
    bytes += line.size();
    ++lines;
  };
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    reader.Feed(stream.substr(at, chunk), onLine);
    // What is held back for an unfinished line stays bounded.
    if (reader.Pending() > LineReader::kMaxLineBytes) std::abort();
  }
  reader.Finish(onLine);
  // Lines and pieces only ever drop separators: never more bytes than came in.
  if (bytes > stream.size()) std::abort();
  return 0;
}
