#pragma once
// What every request handler shares: settings, state, the token signer and the
// register of running jobs.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/ncp-emulator/auth.h"
#include "tools/ncp-emulator/options.h"
#include "tools/ncp-emulator/state.h"

namespace nimbrel::emulator {

/// Why a running job was asked to stop.
enum class CancelCause { kNone, kClusterDeleted, kShutdown };

/// Running jobs, so a cluster deletion or a shutdown can stop them.
class JobRegistry {
 public:
  struct Entry {
    int64_t clusterId = 0;
    std::atomic<CancelCause> cause{CancelCause::kNone};
  };
  std::shared_ptr<Entry> Add(int64_t jobId, int64_t clusterId);
  void Remove(int64_t jobId);
  void CancelCluster(int64_t clusterId);
  void CancelAll();
  size_t Running() const;
  /// Jobs other than exceptJob still running on the cluster.
  size_t RunningOn(int64_t clusterId, int64_t exceptJob) const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Entry>> jobs_;
};

struct Context {
  Context(Options o, std::filesystem::path data) : opts(std::move(o)), state(opts.stateFile), dataDir(std::move(data)) {}
  Options opts;
  State state;
  TokenSigner signer;
  std::filesystem::path dataDir;  ///< canonical
  JobRegistry jobs;
  std::atomic<bool> shuttingDown{false};
  /// The emulator's own base URL once it listens (job details name its S3 endpoint).
  std::string selfURL;
};

}  // namespace nimbrel::emulator
