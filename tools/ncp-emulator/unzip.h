#pragma once
// Unpacks an uploaded workdir archive into a fresh directory. Entries that would
// land outside it (absolute paths, "..", links leading out, hard links, devices)
// refuse the whole archive, naming the entry.

#include <cstdint>
#include <filesystem>

#include "lib/errors/errors.h"

namespace nimbrel::emulator {

struct UnpackStats {
  int64_t files = 0;  ///< regular files and links
  int64_t bytes = 0;  ///< bytes of regular files
};

Result<UnpackStats> UnpackZip(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace nimbrel::emulator
