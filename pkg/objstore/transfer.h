#pragma once
// Fetching many objects into a directory: a pool of parallel transfers, each
// file written under a temporary name beside its final one and renamed when
// complete, one overall progress bar on a terminal, and Ctrl-C handling that
// stops every transfer and removes the temporary files. Every folder below the
// destination is created and opened without following a symbolic link, so a
// link already there never leads a file elsewhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/http.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/objstore/objstore.h"

namespace nimbrel::objstore {

/// Where `name` (an object key or blob name) lands under `destination`: the
/// name as a relative path, empty and "." segments dropped. Fails with the
/// reason a warning shows: "its path would lead outside the destination
/// directory <destination>" (a leading "/", ".." past the top, a name of a
/// folder), "its name holds a \"..\" segment" (any other "..": names are
/// never resolved into another folder) or "its name holds a NUL character".
Result<std::filesystem::path> LocalPath(const std::filesystem::path& destination, std::string_view name);
/// The same path relative to the destination.
Result<std::filesystem::path> RelativePath(std::string_view name, const std::filesystem::path& destination);

/// Creates the directory and its missing parents with `mode` (before the
/// umask); fails with the system's reason.
Result<> MakeDirectories(const std::filesystem::path& dir, unsigned mode);

/// One object to fetch.
struct Transfer {
  std::string_view name;        ///< key or blob name, as the messages show it
  std::filesystem::path local;  ///< final path
  std::int64_t size = -1;       ///< from the listing; -1 unknown
};

/// How each step of one transfer is worded and done.
struct TransferSpec {
  /// Directory mode for missing parents (before the umask).
  unsigned dirMode = 0755;
  /// Fetches `name` into `sink`, stopping when `stop` says so; `session` keeps
  /// the worker's connection open between its objects.
  std::function<Result<>(const Transfer&, const objstore::Sink& sink, const objstore::StopFn& stop,
                         http::Session& session)>
      fetch;
  /// The failure lines: "%s" is the path or name, then the cause.
  std::string dirFailed;       ///< e.g. "Failed to create directory {}: {}" (the parent)
  std::string createFailed;    ///< e.g. "Failed to create file {}: {}" (the final path)
  std::string downloadFailed;  ///< e.g. "Failed to download {}: {}" (the name)
  std::string saveFailed;      ///< e.g. "Failed to save {}: {}" (the name)
  /// What the success line names: the name (false) or the final path (true).
  bool doneNamesPath = false;
};

struct TransferReport {
  std::size_t failed = 0;
  bool interrupted = false;
  std::size_t saved = 0;   ///< files written under their final names
  std::int64_t bytes = 0;  ///< their bytes
  /// Per chosen object, in the order given: kSaved, kFailed, or 0 when it
  /// was not tried (the transfers were interrupted first).
  static constexpr std::uint8_t kSaved = 1, kFailed = 2;
  std::vector<std::uint8_t> outcome;
};

/// How many transfers run at once. `initial` workers start; while there are
/// fewer than `most` and each doubling made the transfers measurably faster
/// (bytes per second up by a sixth or more), the pool doubles again. Far
/// from the storage a transfer spends most of its time waiting for the first
/// byte, so more of them in flight is what makes the download fast; close by,
/// the first step shows no gain and the pool stays small.
struct Concurrency {
  int initial = 8;
  int most = 8;
  /// Exactly `n` at once, never more (n < 1 counts as 1).
  static Concurrency Fixed(int n) { return {n, n}; }
};
/// The default: 8 at first, up to 64.
inline constexpr Concurrency kAdaptiveConcurrency{8, 64};

/// Fetches objects[i] for each i of `chosen` into `destination` (which
/// exists), `concurrency` at a time (Fixed(1): one after another, in order).
/// Per-object failures are error lines with the request id; successes are
/// "Downloaded: %s" debug lines. A body longer or shorter than the listed
/// size fails its object (a longer one is stopped at that size). A progress
/// bar is drawn on standard error when it is a terminal. SIGINT, SIGTERM
/// and SIGHUP stop every transfer and remove the temporary files (a
/// second one ends the process at once).
TransferReport RunTransfers(const objstore::ObjectList& objects, const std::vector<std::size_t>& chosen,
                            const std::filesystem::path& destination, const TransferSpec& spec,
                            Concurrency concurrency, iostreams::IOStreams& io);

}  // namespace nimbrel::objstore
