#pragma once
// What the stream's lines mean for the outcome: the stage phrases that move
// the progress bar, and the cluster id, job id and success line.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::richstreamer {

/// A phrase contained in a line, and the fraction of the bar it stands for.
struct Stage {
  std::string_view phrase;
  double fraction;
};

/// Stages of a job on an existing cluster.
extern const std::span<const Stage> execStates;
/// Stages of a cluster being launched.
extern const std::span<const Stage> launchStates;

/// The outcome of a stream.
struct JobResult {
  /// The last "Job finished (status: X)" of the stream said SUCCEEDED. A job's
  /// own output cannot fake it: a later final status decides.
  bool Success = false;
  std::string ClusterID = {};  ///< the id passed in, else the first cluster id in the stream
  std::string JobID = {};      ///< the first job id in the stream
  /// X of the last "Job finished (status: X)"; empty when the stream ended
  /// without one.
  std::string FinalStatus = {};
  bool operator==(const JobResult&) const = default;
};

/// Finds the first phrase of a stage table contained in a line.
class StageMatcher {
 public:
  explicit StageMatcher(std::span<const Stage> stages);
  /// The fraction of the earliest phrase of the table the line contains.
  std::optional<double> Match(std::string_view line) const;

 private:
  std::span<const Stage> stages_;
  std::array<bool, 256> first_{};  // bytes some phrase starts with
};

/// Follows the lines of one stream and keeps what they say about the outcome.
class OutcomeTracker {
 public:
  /// `clusterID` is the cluster the job runs on; empty while one is launched.
  explicit OutcomeTracker(std::string clusterID);

  /// Takes one line; returns the bar fraction of the first stage phrase the
  /// line contains, if any. A "Job finished (status: X)" sets the final
  /// status, and success when X is SUCCEEDED; the last one in the line counts.
  std::optional<double> ObserveLine(std::string_view line);

  const JobResult& Result() const { return result_; }

 private:
  JobResult result_;
  StageMatcher exec_, launch_;
  bool launching_;  // the launch stages apply, not the job's
};

}  // namespace nimbrel::richstreamer
