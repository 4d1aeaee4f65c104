#pragma once
// `run --json`: the launch told as JSON Lines on standard output, one event a
// line, as it happens, for scripts and agents that follow a job without
// reading text. The events and their fields are listed in docs/json.md.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/iostreams/iostreams.h"
#include "pkg/joboutputs/joboutputs.h"
#include "pkg/richstreamer/stages.h"

namespace nimbrel::run {

/// How a run ended, for the last event.
struct Ending {
  /// "succeeded", "failed", "cancelled" (the job's final status), "unknown"
  /// (the log ended without one) or "error" (no job log: the launch failed).
  std::string outcome;
  std::optional<richstreamer::JobResult> job;  ///< what the log said, when there was one
  int exitStatus = 0;                          ///< the process's exit status
  std::string error;                           ///< why the launch failed; empty otherwise
};

/// The final status's word and the job's exit code from a final status
/// such as "FAILED, exit code 3": {"FAILED", 3}; no code: nullopt.
std::pair<std::string, std::optional<long long>> SplitFinalStatus(std::string_view finalStatus);

/// "succeeded", "failed" or "cancelled" for a final status; "unknown" when
/// there is none.
std::string OutcomeOf(const richstreamer::JobResult& result);

class Events {
 public:
  using Clock = std::chrono::steady_clock;
  /// Upload progress is written at most this often (and once complete).
  static constexpr std::chrono::milliseconds kUploadEvery{250};

  explicit Events(iostreams::IOStreams& io) : io_(io) {}

  void Stage(std::string_view stage);
  void Upload(std::int64_t sent, std::int64_t total);
  void Cluster(const std::string& id);
  void Job(const std::string& id);
  void Line(std::string_view text);
  void Download(const joboutputs::Summary& summary, bool succeeded);
  void End(const Ending& ending);

 private:
  void emit(const std::string& line);

  iostreams::IOStreams& io_;
  std::mutex mu_;
  std::optional<Clock::time_point> lastUpload_;
  bool uploadDone_ = false;
};

}  // namespace nimbrel::run
