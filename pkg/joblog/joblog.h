#pragma once
// Saved job logs. While `run` and `cluster create` stream, the log is copied
// as the plain rendering prints it (no colours) to ~/.nimbrel/logs/<job id>.log,
// written as each chunk arrives, so it outlives a closed terminal or a killed
// client. `job log` prints it back, and follows it while the writer lives.
//
// The writer holds an exclusive advisory lock (flock) on its file for as long
// as it writes; a reader that can take a shared lock knows the writer is gone,
// however it ended. The directory is the user's alone (0700, files 0600), and
// neither it nor a log is reached through a symbolic link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/logger/logger.h"

namespace nimbrel::joblog {

/// Set to anything but "" or "0", logs are not saved.
inline constexpr const char* kDisableVariable = "NIMBREL_NO_SAVED_LOGS";

/// Whether streamed logs are saved (kDisableVariable unset, "" or "0").
bool Enabled();

/// $HOME/.nimbrel/logs.
Result<std::filesystem::path> Directory();

/// The saved log of a job: <dir>/<job id>.log.
std::filesystem::path PathFor(const std::filesystem::path& dir, std::string_view jobID);

/// How many logs are kept: the newest ones, at most `maxFiles` and `maxBytes`
/// in all; older ones are removed when a new log starts.
struct Retention {
  std::size_t maxFiles = 100;
  std::uint64_t maxBytes = std::uint64_t{1} << 30;
};

/// Removes the oldest saved logs of `dir` beyond `keep`; `current` (a file
/// name in it) is never removed. Only regular files named <digits>.log are
/// looked at, never through a link.
void Prune(const std::filesystem::path& dir, const Retention& keep, std::string_view current, logger::Logger& log);

/// Copies one stream to its job's log. Text written before the job id is
/// known is held (up to kHeldBytes) and written first once it is. Saving is
/// best effort: a failure is one warning, and the stream goes on unsaved.
class Recorder {
 public:
  static constexpr std::size_t kHeldBytes = 4u << 20;

  Recorder(std::filesystem::path dir, logger::Logger& log, Retention keep = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// Appends rendered text.
  void Write(std::string_view text);
  /// The stream named its job: opens (and empties) the job's log, takes its
  /// lock, writes what was held and prunes old logs. Later calls do nothing.
  void SetJobID(std::string_view jobID);

  /// The log's path once open; empty before, or when saving failed.
  const std::filesystem::path& Path() const { return path_; }

 private:
  void fail(const std::string& why);
  void writeAll(std::string_view text);

  std::filesystem::path dir_;
  logger::Logger& log_;
  Retention keep_;
  std::filesystem::path path_;
  std::string held_;
  bool named_ = false;  // SetJobID was called
  bool failed_ = false;
  int fd_ = -1;
};

/// Where a reader starts to print the last `lines` lines of an open log
/// (`lines` < 0: from the start). A last line without its line feed counts.
Result<std::int64_t> TailOffset(int fd, long long lines);

/// Whether a writer still holds the log open (its lock is taken).
bool WriterActive(int fd);

}  // namespace nimbrel::joblog
