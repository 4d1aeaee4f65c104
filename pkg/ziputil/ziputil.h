#pragma once
// Packs a working directory into a zip archive that the platform unpacks as the
// tree it was: one entry per directory ("./" for the root, stored) and per file
// (deflated, or stored when its content is already compressed or random), in
// depth-first walk order with names in byte order, Unix modes and modification
// times kept. Symbolic links are stored as links and never
// followed, so nothing outside the tree reaches the archive; sockets, pipes and
// devices are skipped with a warning. File contents are streamed in fixed-size
// blocks, so memory use does not grow with the tree.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/ziputil/walk.h"

namespace nimbrel::ziputil {

/// How far archiving has got; reported after each file and during long files.
struct Progress {
  std::uint64_t entries = 0;    ///< entries written so far
  std::uint64_t bytesRead = 0;  ///< file content read so far
};

struct Options {
  /// Called on the archiving thread; may be empty.
  std::function<void(const Progress&)> onProgress;
  /// Leaves paths out of the archive (see ExcludeFn); may be empty.
  ExcludeFn exclude;
  /// Receives warnings (special files skipped); may be empty: they are dropped.
  WarnFn onWarning;
};

/// Archives `root` into a new (or truncated) file at `zipPath`, leaving out the
/// paths in `exclusions` (relative to `root`) and everything below them, the
/// paths options.exclude leaves out, and the archive itself when it lies inside
/// `root`; the entries are exactly those Walk visits. A root that is a symbolic link is
/// followed; links below it are not. On failure the partial archive is removed
/// and the error names the step and the path.
Result<void> CreateZipFileWithExclusions(const std::string& zipPath, const std::string& root,
                                         const std::vector<std::string>& exclusions,
                                         const Options& options = {});

/// The same with no exclusions.
Result<void> CreateZipFile(const std::string& zipPath, const std::string& root, const Options& options = {});

}  // namespace nimbrel::ziputil
