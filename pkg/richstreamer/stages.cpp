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

constexpr std::string_view kFinished = "Job finished (status: ";
constexpr std::string_view kSucceeded = "SUCCEEDED";

// The status X of the last complete "Job finished (status: X)" in the line.
std::optional<std::string_view> lastFinalStatus(std::string_view line) {
  std::size_t before = line.size();
  while (before > 0) {
    std::size_t at = line.rfind(kFinished, before - 1);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t from = at + kFinished.size();
    std::size_t close = line.find(')', from);
    if (close != std::string_view::npos && close > from) return line.substr(from, close - from);
    before = at;
  }
  return std::nullopt;
}

}  // namespace

const std::span<const Stage> execStates{kExecStates};
const std::span<const Stage> launchStates{kLaunchStates};

StageMatcher::StageMatcher(std::span<const Stage> stages) : stages_(stages) {
  for (const Stage& s : stages_) first_[static_cast<unsigned char>(s.phrase.front())] = true;
}

std::optional<double> StageMatcher::Match(std::string_view line) const {
  // One pass over the line, trying only the phrases that start with the byte
  // at hand; the earliest phrase of the table wins, as a scan of the table in
  // order would decide.
  std::size_t best = stages_.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!first_[static_cast<unsigned char>(line[i])]) continue;
    std::string_view rest = line.substr(i);
    for (std::size_t k = 0; k < best; ++k) {
      if (rest.starts_with(stages_[k].phrase)) {
        best = k;
        break;
      }
    }
    if (best == 0) break;
  }
  if (best == stages_.size()) return std::nullopt;
  return stages_[best].fraction;
}

OutcomeTracker::OutcomeTracker(std::string clusterID) : exec_(execStates), launch_(launchStates) {
  result_.ClusterID = std::move(clusterID);
  launching_ = result_.ClusterID.empty();
}

std::optional<double> OutcomeTracker::ObserveLine(std::string_view line) {
  // The patterns are looked for only in lines that hold their fixed part.
  if (result_.ClusterID.empty() && Contains(line, "-clst-") &&
      RE2::PartialMatch(line, clusterNamePattern(), &result_.ClusterID)) {
    // The launch is over and the job runs on the named cluster.
    if (Contains(line, "Running on cluster")) launching_ = false;
  }
  if (result_.JobID.empty() && Contains(line, "Job ")) RE2::PartialMatch(line, jobPattern(), &result_.JobID);
  std::optional<double> fraction = (launching_ ? launch_ : exec_).Match(line);
  if (Contains(line, "Job finished")) {
    if (auto status = lastFinalStatus(line)) {
      result_.FinalStatus = std::string(*status);
      result_.Success = *status == kSucceeded;
    }
  }
  return fraction;
}

}  // namespace nimbrel::richstreamer
