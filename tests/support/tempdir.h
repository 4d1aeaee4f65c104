#pragma once
// A directory under $TMPDIR (or /tmp) that is removed with everything in it
// when the object goes away.

#include <filesystem>
#include <string>

namespace nimbrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path Write(const std::string& relative, const std::string& content) const;
  /// Reads a file below the directory; empty when missing.
  std::string Read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace nimbrel::testing
