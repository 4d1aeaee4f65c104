#pragma once
// Progress of the two long steps before a job's log starts: packing the
// workdir and sending it. Drawn on standard error, and only when standard
// error is a terminal, so redirected output and logs stay clean.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pkg/iostreams/iostreams.h"

namespace nimbrel::launch {

/// "0 B", "512 B", "1.0 KiB", "12.3 MiB", "1.00 GiB".
std::string FormatBytes(std::int64_t bytes);

/// One line of the upload bar, at most `width` columns:
/// "Uploading ██████░░░░  45%  12.3 MiB / 27.1 MiB  8.4 MiB/s".
/// A negative rate is left out (not known yet).
std::string RenderUploadLine(std::int64_t sent, std::int64_t total, double bytesPerSecond, int width, bool color);

/// One line of the packing counter: "Packing workdir: 1234 files, 56.7 MiB".
std::string RenderPackingLine(std::uint64_t entries, std::uint64_t bytes);

class UploadProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UploadProgress(iostreams::IOStreams& io, std::function<Clock::time_point()> now = Clock::now);
  ~UploadProgress();
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  /// False when standard error is not a terminal, or one that cannot rewrite
  /// a line (TERM=dumb): every call does nothing then.
  bool Enabled() const { return enabled_; }

  /// Archiving has written `entries` entries and read `bytes` of file content.
  void Packing(std::uint64_t entries, std::uint64_t bytes);
  /// Archiving ended: the counter line is removed.
  void PackingDone();

  /// The HTTP layer's report: `sent` of `total` body bytes (total 0 while
  /// unknown). Redraws at most ten times a second; the last frame (all sent)
  /// stays on screen with its line ended.
  void Update(std::int64_t sent, std::int64_t total);
  /// Ends an unfinished bar line (the transfer failed or the answer came early).
  void Finish();

 private:
  void draw(const std::string& line);
  bool due();

  std::ostream& err_;
  iostreams::IOStreams& io_;
  std::function<Clock::time_point()> now_;
  bool enabled_;
  bool lineOpen_ = false;   // something drawn without its line feed
  bool uploadDone_ = false;
  bool started_ = false;    // the first body byte went out
  Clock::time_point start_{};
  Clock::time_point lastDraw_{};
  bool drawnOnce_ = false;
};

}  // namespace nimbrel::launch
