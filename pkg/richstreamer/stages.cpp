#include "pkg/richstreamer/stages.h"

#include <re2/re2.h>

#include "pkg/richstreamer/text.h"

namespace nimbrel::richstreamer {
namespace {

constexpr Stage kExecStates[] = {
    {"Running on cluster", 0.05},        {"Syncing files.", 0.1},
    {"Syncing workdir", 0.25},           {"Job submitted", 0.5},
    {"Waiting for task resources", 0.9}, {"Job started. Streaming logs...", 1.0},
};

constexpr Stage kLaunchStates[] = {
    {"Creating cluster", 0.1},
    {"Creating temporary cluster", 0.1},
    {"Verifying bucket for storage", 0.15},
    {"The cluster will be torn down", 0.2},
    {"Launching on", 0.25},
    {"Instance is up.", 0.5},
    {"Instances are up.", 0.5},
    {"Syncing files.", 0.7},
    {"Syncing workdir", 0.75},
    {"Mounting", 0.75},
    {"Setup detached.", 0.85},
    {"Job submitted", 0.9},
    {"Waiting for task resources", 0.95},
    {"Job started. Streaming logs...", 1.0},
};

const RE2& clusterNamePattern() {
  static const RE2 re(R"(nimbrel-org-\d+-clst-(\d+))");
  return re;
}
const RE2& jobPattern() {
  static const RE2 re(R"(Job (\d+):)");
  return re;
}

}  // namespace

const std::span<const Stage> execStates{kExecStates};
const std::span<const Stage> launchStates{kLaunchStates};

OutcomeTracker::OutcomeTracker(std::string clusterID) {
  result_.ClusterID = std::move(clusterID);
  stages_ = result_.ClusterID.empty() ? launchStates : execStates;
}

std::optional<double> OutcomeTracker::ObserveLine(std::string_view line) {
  if (result_.ClusterID.empty() && RE2::PartialMatch(line, clusterNamePattern(), &result_.ClusterID)) {
    // The launch is over and the job runs on the named cluster.
    if (Contains(line, "Running on cluster")) stages_ = execStates;
  }
  if (result_.JobID.empty()) RE2::PartialMatch(line, jobPattern(), &result_.JobID);
  std::optional<double> fraction;
  for (const Stage& stage : stages_) {
    if (Contains(line, stage.phrase)) {
      fraction = stage.fraction;
      break;
    }
  }
  if (Contains(line, "Job finished (status: SUCCEEDED)")) result_.Success = true;
  return fraction;
}

}  // namespace nimbrel::richstreamer
