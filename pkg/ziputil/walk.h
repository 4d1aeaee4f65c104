#pragma once
// The walk of a working directory in archive order: the root first, then
// depth-first with the names of each directory in byte order. Symbolic links
// are reported as links and never followed (except a root that is one: it is
// the directory the user named); sockets, pipes and devices are skipped with a
// warning. The archiver packs exactly the entries this walk visits, so a
// listing made with it (a dry run) shows what an archive would hold.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::ziputil {

enum class EntryType { Directory, File, Symlink };

/// One item of the walk.
struct WalkEntry {
  /// Relative to the root, '/'-separated, no trailing slash; empty for the root.
  std::string path;
  /// The entry's name in the archive: "./" for the root directory, "dir/" for a
  /// directory, the path for a file or link, "." for a root that is a file.
  std::string name;
  EntryType type = EntryType::File;
  /// File content bytes; the target's length for a link; 0 for a directory.
  std::uint64_t size = 0;
};

/// True leaves `relPath` (relative to the root, no trailing slash) out of the
/// walk; a left-out directory is not descended into. Never asked about the root.
using ExcludeFn = std::function<bool(std::string_view relPath, bool isDirectory)>;

/// Receives each warning as one whole message (no level, no line feed).
using WarnFn = std::function<void(std::string_view message)>;

struct WalkOptions {
  ExcludeFn exclude;    ///< may be empty: nothing is left out
  WarnFn onWarning;     ///< may be empty: warnings are dropped
  /// Called with the path and errno of a directory below the root that may
  /// not be listed (EACCES, EPERM); the walk skips it and goes on. Empty:
  /// such a directory stops the walk ("open DIR: ...").
  std::function<void(const std::string& path, int err)> onUnreadableDir;
};

using VisitFn = std::function<Result<void>(const WalkEntry& entry)>;

/// Visits the entries under `root` in archive order. Stops at the first
/// failure, the visitor's own or the walk's ("stat PATH: ...", "open DIR: ...",
/// "lstat PATH: ..."), and returns it.
Result<void> Walk(const std::string& root, const WalkOptions& options, const VisitFn& visit);

/// The walk with what a reader of the files needs besides: the item's path on
/// disk (the root joined with WalkEntry::path) and its lstat (stat for the root).
using RawVisitFn =
    std::function<Result<void>(const WalkEntry& entry, const std::string& fullPath, const struct stat& st)>;
Result<void> WalkRaw(const std::string& root, const WalkOptions& options, const RawVisitFn& visit);

namespace detail {
/// "skipping named pipe PATH: only regular files, directories and symbolic links are archived"
std::string SkipMessage(mode_t mode, const std::string& fullPath);
}  // namespace detail

}  // namespace nimbrel::ziputil
