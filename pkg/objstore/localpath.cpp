// Where a downloaded object lands: kept apart from the transfers so it can be
// checked on its own (the fuzz targets do).
#include <fmt/format.h>

#include <filesystem>
#include <string_view>

#include "pkg/objstore/transfer.h"

namespace nimbrel::objstore {

namespace fs = std::filesystem;

namespace {

enum class Refusal { None, Outside, NulCharacter, DotDot };

Refusal check(std::string_view name, fs::path& rel) {
  // A NUL would cut the path the system sees short of the one checked here.
  if (name.find('\0') != std::string_view::npos) return Refusal::NulCharacter;
  if (name.empty() || name.front() == '/') return Refusal::Outside;
  // A ".." segment leads out of the folder it is in: out of the destination,
  // or into another job's folder ("12/../13/x"). Names are never resolved.
  int depth = 0;
  bool dotDot = false;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view seg = name.substr(start, slash - start);
    if (seg == "..") {
      dotDot = true;
      if (--depth < 0) return Refusal::Outside;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  if (dotDot) return Refusal::DotDot;
  rel = fs::path(std::string(name)).lexically_normal();
  // "." and "a/" name a folder, not a file.
  if (rel.empty() || rel == "." || rel.filename().empty() || rel.filename() == ".") return Refusal::Outside;
  return Refusal::None;
}

}  // namespace

Result<fs::path> RelativePath(std::string_view name, const fs::path& destination) {
  fs::path rel;
  switch (check(name, rel)) {
    case Refusal::None:
      return rel;
    case Refusal::Outside:
      return Fail(
          fmt::format("its path would lead outside the destination directory {}", destination.string()));
    case Refusal::NulCharacter:
      return Fail("its name holds a NUL character");
    case Refusal::DotDot:
      return Fail("its name holds a \"..\" segment");
  }
  return Fail("unreachable");
}

Result<fs::path> LocalPath(const fs::path& destination, std::string_view name) {
  auto rel = RelativePath(name, destination);
  if (!rel) return Fail(rel.error());
  return destination / *rel;
}

}  // namespace nimbrel::objstore
