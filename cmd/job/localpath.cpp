// Where a downloaded object lands: kept apart from the transfers so it can be
// checked on its own (the fuzz targets do).
#include <filesystem>
#include <optional>
#include <string_view>

#include "cmd/job/transfer.h"

namespace nimbrel::job {

namespace fs = std::filesystem;

std::optional<fs::path> LocalPath(const fs::path& destination, std::string_view name) {
  // A NUL would cut the path the system sees short of the one checked here.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path rel = fs::path(std::string(name)).lexically_normal();
  if (rel.empty() || rel == "." || rel.is_absolute()) return std::nullopt;
  auto first = rel.begin();
  if (first != rel.end() && *first == "..") return std::nullopt;
  // A name such as "a/.." resolves to the destination itself.
  if (rel.filename().empty() || rel.filename() == "." || rel.filename() == "..") return std::nullopt;
  return destination / rel;
}

}  // namespace nimbrel::job
