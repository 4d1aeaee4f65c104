#pragma once
// The job's temporary workdir archive: named in the temporary directory,
// removed when the submission ends however it ends, and removed before the
// process dies of an interrupt (Ctrl+C, SIGTERM, SIGHUP) while it is packed or
// uploaded. While the log streams, the stream renderer's own interrupt hook
// takes over (see OnInterrupt).

#include <functional>
#include <memory>
#include <string>

#include "lib/interrupt/interrupt.h"
#include "pkg/logger/logger.h"

namespace nimbrel::launch {

/// $TMPDIR (or /tmp when unset or empty) / Nimbrel-Hubrelay-User-Workdir-<unique id>.zip
std::string NewArchivePath();

class TempArchive {
 public:
  /// `log` receives a debug line when interrupts cannot be watched.
  TempArchive(std::string path, logger::Logger& log);
  /// Stops watching and removes the file (a missing file is fine).
  ~TempArchive();
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;

  const std::string& Path() const { return path_; }
  /// The file name without its directory.
  std::string FileName() const;

  /// From now until StopWatching, an interrupt (SIGQUIT included) removes
  /// the archive and ends the process the way the signal would. When
  /// `onCtrlC` is given, a SIGINT instead runs it (on the watcher thread:
  /// it typically prints one line saying what was stopped) and, when it
  /// returns true, ends the process with status 1.
  void WatchInterrupts(std::function<bool()> onCtrlC = {});
  /// Hands interrupts back. A signal that arrived meanwhile is acted on here.
  void StopWatching();

  /// Removes the file now; async-signal-safe and callable from any thread.
  void RemoveNow() const;

 private:
  std::string path_;
  logger::Logger& log_;
  std::unique_ptr<interrupt::Scope> scope_;
};

}  // namespace nimbrel::launch
