#pragma once
// What the stream's lines mean for the outcome: the stage phrases that move
// the progress bar, and the cluster id, job id and success line.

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
  bool Success = false;        ///< some line contained "Job finished (status: SUCCEEDED)"
  std::string ClusterID = {};  ///< the id passed in, else the first cluster id in the stream
  std::string JobID = {};      ///< the first job id in the stream
  bool operator==(const JobResult&) const = default;
};

/// Follows the lines of one stream and keeps what they say about the outcome.
class OutcomeTracker {
 public:
  /// `clusterID` is the cluster the job runs on; empty while one is launched.
  explicit OutcomeTracker(std::string clusterID);

  /// Takes one line; returns the bar fraction of the first stage phrase the
  /// line contains, if any.
  std::optional<double> ObserveLine(std::string_view line);

  const JobResult& Result() const { return result_; }

 private:
  JobResult result_;
  std::span<const Stage> stages_;
};

}  // namespace nimbrel::richstreamer
