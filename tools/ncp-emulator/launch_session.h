#pragma once
// One streamed launch: the stages of bringing up (or reusing) a cluster, then
// the job's setup and command run on this machine, their output as "Job N:"
// lines, and the final status. Records and files are settled at the end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ncp-emulator/context.h"
#include "tools/ncp-emulator/job_runner.h"
#include "tools/ncp-emulator/peer.h"
#include "tools/ncp-emulator/unzip.h"

namespace nimbrel::emulator {

struct LaunchPlan {
  enum class Mode {
    kCreateCluster,     ///< cluster creation: the setup is the job
    kTemporaryCluster,  ///< a run without a cluster: made for it, torn down after
    kExistingCluster,   ///< a run on a ready cluster
  };
  Mode mode = Mode::kExistingCluster;
  int64_t clusterId = 0;
  std::string clusterName, cloud, region, instanceType;
  int64_t numNodes = 1;
  int64_t jobId = 0;
  std::string setup, command;  ///< command is empty for cluster creation
  std::filesystem::path scratch;
  UnpackStats unpacked;
  std::vector<std::string> stores;
  bool container = false;
};

/// Connection facts used to notice a client that went away.
struct PeerInfo {
  int localPort = -1;
  std::string remoteAddr;
  int remotePort = -1;
};

class LaunchSession {
 public:
  LaunchSession(Context& ctx, LaunchPlan plan, PeerInfo peer);
  ~LaunchSession();
  LaunchSession(const LaunchSession&) = delete;
  LaunchSession& operator=(const LaunchSession&) = delete;

  /// Runs the whole launch, writing each line (without line feed) through
  /// write; a false return means the client is gone.
  void Stream(const std::function<bool(std::string_view)>& write);

 private:
  struct Ending {
    std::string status;  ///< SUCCEEDED, FAILED, FAILED_SETUP, CANCELLED
    std::string detail;
    int exitCode = -1;
  };
  bool cancelled() const;
  bool emit(const std::string& line);
  bool pause();
  bool stages();
  Ending runJob();
  Ending describe(const RunOutcome& outcome, bool setup) const;
  std::vector<std::string> jobEnvironment() const;
  void settle(const Ending& ending);
  std::string keepOutputs();

  Context& ctx_;
  LaunchPlan plan_;
  PeerInfo peerInfo_;
  std::shared_ptr<JobRegistry::Entry> entry_;
  std::unique_ptr<PeerWatch> peer_;
  const std::function<bool(std::string_view)>* write_ = nullptr;
  bool clientGone_ = false;
  bool settled_ = false;
};

}  // namespace nimbrel::emulator
