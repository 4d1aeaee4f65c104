/*
 * Keeps the running jobs in a map under one mutex, where cancelling only stores a cause in an
 * entry: the session that runs the job holds the same shared entry and sees the cause when it next
 * polls, so neither cancel call waits for a job to end or takes it out of the map.
 */
#include "tools/ncp-emulator/context.h"

namespace nimbrel::emulator {

std::shared_ptr<JobRegistry::Entry> JobRegistry::Add(int64_t jobId, int64_t clusterId) {
  auto entry = std::make_shared<Entry>();
  entry->clusterId = clusterId;
  std::lock_guard lock(mu_);
  jobs_[jobId] = entry;
  return entry;
}

void JobRegistry::Remove(int64_t jobId) {
  std::lock_guard lock(mu_);
  jobs_.erase(jobId);
}

void JobRegistry::CancelCluster(int64_t clusterId) {
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : jobs_) {
    if (entry->clusterId == clusterId) entry->cause = CancelCause::kClusterDeleted;
  }
}

void JobRegistry::CancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : jobs_) entry->cause = CancelCause::kShutdown;
}

size_t JobRegistry::Running() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

size_t JobRegistry::RunningOn(int64_t clusterId, int64_t exceptJob) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, entry] : jobs_) {
    if (id != exceptJob && entry->clusterId == clusterId) ++n;
  }
  return n;
}

}  // namespace nimbrel::emulator
