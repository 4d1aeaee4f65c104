/*
 * Plays one launch to its client as lines of text: the simulated start-up stages, the setup and
 * command as real shell commands, then the ending. Stream drives this in order on the thread that
 * called it: stages, runJob, the finished line, keepOutputs, settle. The waits poll cancelled(),
 * which joins a lost client, a deleted cluster and a shutdown into one answer; describe later
 * tells them apart. settle takes the job out of the registry, writes the final status and removes
 * the scratch directory unless it is to be kept; the destructor calls it when Stream never got
 * that far.
 */
#include "tools/ncp-emulator/launch_session.h"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "tools/ncp-emulator/clock.h"
#include "tools/ncp-emulator/stream_writer.h"

extern char** environ;

namespace nimbrel::emulator {

namespace {

namespace fs = std::filesystem;
using stream::Kind;
using stream::Payload;

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = -1;
  // The early return ensures at least one division, so u is a valid index; it stops at TiB. 1536
  // becomes 1.5 with u = 0, printed as "1.5 KiB".
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Uses the largest unit that divides evenly: 7200 s is "2h", 5400 s is "90m" and 90 s is "90s".
std::string durationText(std::chrono::seconds s) {
  auto n = s.count();
  if (n % 3600 == 0) return fmt::format("{}h", n / 3600);
  if (n % 60 == 0) return fmt::format("{}m", n / 60);
  return fmt::format("{}s", n);
}

// Job trees may hold directories the job made read-only; open them up so the
// scratch copy can be removed.
void removeTree(const fs::path& dir) {
  std::error_code ec;
  if (fs::remove_all(dir, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so the rights added here are in
    // place by then. Symlinks are skipped, as permissions() would follow them and could change a
    // target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(dir, ec);
  if (ec) fmt::print(stderr, "ncp-emulator: cannot remove {}: {}\n", dir.string(), ec.message());
}

}  // namespace

LaunchSession::LaunchSession(Context& ctx, LaunchPlan plan, PeerInfo peer)
    : ctx_(ctx), plan_(std::move(plan)), peerInfo_(std::move(peer)) {
  // Registering here rather than in Stream lets a cluster deletion or shutdown reach a launch
  // whose answer has not begun.
  entry_ = ctx_.jobs.Add(plan_.jobId, plan_.clusterId);
}

LaunchSession::~LaunchSession() {
  // A stream that never started (the client left before the answer began)
  // still settles its records and files.
  if (!settled_) settle({"CANCELLED", "the client went away before the job started", -1});
}

bool LaunchSession::cancelled() const {
  return clientGone_ || entry_->cause != CancelCause::kNone || (peer_ && peer_->Gone());
}

bool LaunchSession::emit(const std::string& line) {
  if (clientGone_) return false;
  // A failed write is remembered: from then on nothing is written and cancelled() is true. write_
  // is set only while Stream runs.
  if (!(*write_)(line)) clientGone_ = true;
  return !clientGone_;
}

// The pause between stages that lets a progress bar move visibly; false when
// the launch was cancelled meanwhile.
bool LaunchSession::pause() {
  auto until = std::chrono::steady_clock::now() + ctx_.opts.stageDelay;
  // Sleeps in short slices so that a cancel is noticed within about 20 ms. With no delay the loop
  // is skipped and just the final check remains.
  while (std::chrono::steady_clock::now() < until) {
    if (cancelled()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !cancelled();
}

bool LaunchSession::stages() {
  const std::string& name = plan_.clusterName;
  std::vector<std::string> lines;
  if (plan_.mode == LaunchPlan::Mode::kExistingCluster) {
    lines.push_back(Payload(Kind::kInit, "Running on cluster " + name));
  } else {
    bool temporary = plan_.mode == LaunchPlan::Mode::kTemporaryCluster;
    lines.push_back(Payload(Kind::kInit, (temporary ? "Creating temporary cluster " : "Creating cluster ") + name));
    lines.push_back(ctx_.opts.storageCloud == "azure"
                        ? fmt::format("INFO: Verifying bucket for storage https://{}.blob.core.windows.net/{}",
                                      ctx_.opts.azureStorageAccount, name)
                        : fmt::format("INFO: Verifying bucket for storage s3://{}", name));
    if (temporary) lines.push_back("INFO: The cluster will be torn down after the job finishes.");
    lines.push_back(Payload(Kind::kUpdate, fmt::format("Launching on this machine ({} {}, {})", plan_.cloud,
                                                       plan_.region, plan_.instanceType)));
    lines.push_back(plan_.numNodes > 1 ? "✓ Instances are up." : "✓ Instance is up.");
  }
  lines.push_back(Payload(Kind::kUpdate, "Syncing files."));
  lines.push_back(Payload(Kind::kUpdate, fmt::format("Syncing workdir ({} files, {})", plan_.unpacked.files,
                                                     humanBytes(plan_.unpacked.bytes))));
  for (const auto& store : plan_.stores) lines.push_back(Payload(Kind::kUpdate, "Mounting store " + store));
  if (plan_.numNodes > 1) {
    lines.push_back(fmt::format("WARNING: The local emulator runs the job once, on one node, not on {} nodes.",
                                plan_.numNodes));
  }
  if (plan_.container) {
    lines.push_back("WARNING: The local emulator has no container runtime; the command runs directly on this machine.");
  }
  lines.push_back(Payload(Kind::kUpdate, fmt::format("Job submitted (ID {})", plan_.jobId)));
  lines.push_back(stream::JobLine(plan_.jobId, "submitted to " + name));
  lines.push_back(Payload(Kind::kUpdate, "Waiting for task resources"));
  lines.push_back(Payload(Kind::kUpdate, "Job started. Streaming logs..."));
  for (const auto& line : lines) {
    // Pauses before each line. On an existing cluster with no stores, one node and no container
    // there are seven lines, so a delay of 500 ms makes the stages take about 3.5 s.
    if (!pause() || !emit(line)) return false;
  }
  return true;
}

// The job inherits the emulator's environment minus the filtered names, with the launch's own
// variables added at the end. A PYTHONUNBUFFERED that is already set keeps its value.
std::vector<std::string> LaunchSession::jobEnvironment() const {
  std::vector<std::string> env;
  bool unbuffered = false;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("NCP_EMULATOR_")) continue;  // the emulator's own secrets stay with it
    if (entry.starts_with("PYTHONUNBUFFERED=")) unbuffered = true;
    env.emplace_back(entry);
  }
  env.push_back(fmt::format("NIMBREL_JOB_ID={}", plan_.jobId));
  env.push_back(fmt::format("NIMBREL_CLUSTER_ID={}", plan_.clusterId));
  env.push_back(fmt::format("NIMBREL_CLUSTER_NAME={}", plan_.clusterName));
  env.push_back(fmt::format("NIMBREL_NUM_NODES={}", plan_.numNodes));
  env.push_back("NIMBREL_NODE_RANK=0");
  if (!unbuffered) env.push_back("PYTHONUNBUFFERED=1");  // so Python output streams as it happens
  return env;
}

// Maps how a command ended to the job's final status, the text shown with it and an exit code,
// which is -1 unless the command itself exited. A cancel leaves the first switch, since its reason
// is not in the outcome but in the registry entry; with no cause stored there, it is put down to
// the client having left.
LaunchSession::Ending LaunchSession::describe(const RunOutcome& o, bool setup) const {
  std::string failed = setup ? "FAILED_SETUP" : "FAILED";
  std::string what = setup ? "setup " : "";
  switch (o.reason) {
    case EndReason::kExited:
      if (o.exitCode == 0) return {"SUCCEEDED", "", 0};
      return {failed, fmt::format("{}exit code {}", what, o.exitCode), o.exitCode};
    case EndReason::kSignaled:
      return {failed, fmt::format("{}killed by signal {} ({})", what, o.signal, strsignal(o.signal)), -1};
    case EndReason::kTimedOut:
      return {failed, fmt::format("time limit of {} reached", durationText(ctx_.opts.jobTimeout)), -1};
    case EndReason::kSpawnFailed:
      return {failed, o.error, -1};
    case EndReason::kCancelled:
      break;
  }
  switch (entry_->cause.load()) {
    case CancelCause::kClusterDeleted: return {"CANCELLED", "cluster deleted", -1};
    case CancelCause::kShutdown: return {"CANCELLED", "emulator shutting down", -1};
    default: return {"CANCELLED", "client disconnected", -1};
  }
}

LaunchSession::Ending LaunchSession::runJob() {
  auto setStatus = [&](const char* status) {
    auto saved = ctx_.state.Mutate([&](Data& data) {
      if (Job* j = data.FindJob(plan_.jobId)) j->status = status;
      // A deleted cluster stays deleted. One that is being created keeps its PENDING status until
      // settle knows how the setup went.
      if (Cluster* c = data.FindCluster(plan_.clusterId); c && c->status != "DELETED") {
        if (plan_.mode != LaunchPlan::Mode::kCreateCluster) c->status = "INUSE";
      }
      return true;
    });
    if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  };
  RunSpec spec;
  spec.cwd = plan_.scratch;
  spec.env = jobEnvironment();
  // Set once for both commands: with a limit of 1h, a setup of 20 minutes leaves the command 40.
  spec.deadline = std::chrono::steady_clock::now() + ctx_.opts.jobTimeout;
  auto onLine = [&](std::string_view line) { return emit(stream::JobLine(plan_.jobId, line)); };
  auto isCancelled = [&] { return cancelled(); };

  if (!plan_.setup.empty()) {
    setStatus("SETTING_UP");
    emit(stream::JobLine(plan_.jobId, "$ " + plan_.setup));
    spec.command = plan_.setup;
    Ending e = describe(RunCommand(spec, onLine, isCancelled), true);
    if (e.status != "SUCCEEDED") return e;
  } else if (plan_.mode == LaunchPlan::Mode::kCreateCluster) {
    emit(stream::JobLine(plan_.jobId, "no setup command given"));
  }
  if (plan_.mode == LaunchPlan::Mode::kCreateCluster) return {"SUCCEEDED", "", 0};

  setStatus("RUNNING");
  emit(stream::JobLine(plan_.jobId, "$ " + plan_.command));
  spec.command = plan_.command;
  return describe(RunCommand(spec, onLine, isCancelled), false);
}

void LaunchSession::Stream(const std::function<bool(std::string_view)>& write) {
  write_ = &write;
  peer_ = std::make_unique<PeerWatch>(peerInfo_.localPort, peerInfo_.remoteAddr, peerInfo_.remotePort);
  Ending ending;
  if (!stages()) {
    RunOutcome stopped;
    stopped.reason = EndReason::kCancelled;
    ending = describe(stopped, false);
  } else {
    ending = runJob();
  }
  emit(stream::Finished(ending.status, ending.detail));
  // Must come before settle, which may delete the scratch directory that holds the outputs.
  std::string note = keepOutputs();
  if (!note.empty()) emit(note);
  // The records are settled before the closing lines go out, so a client that acts on "is ready"
  // finds the status already changed.
  settle(ending);
  if (plan_.mode == LaunchPlan::Mode::kTemporaryCluster) {
    emit(fmt::format("INFO: Tore down temporary cluster {}", plan_.clusterName));
  } else if (plan_.mode == LaunchPlan::Mode::kCreateCluster && ending.status == "SUCCEEDED") {
    emit(fmt::format("✓ Cluster {} is ready.", plan_.clusterName));
  }
  write_ = nullptr;
}

// Moves nimbrel_output/ where it is kept: <data>/outputs/<cluster>/<job>/,
// the layout of the bucket the job reports. Returns a warning line or "".
std::string LaunchSession::keepOutputs() {
  std::error_code ec;
  fs::path src = plan_.scratch / "nimbrel_output";
  // symlink_status does not follow links, so a nimbrel_output that is itself a link is left alone.
  if (!fs::is_directory(fs::symlink_status(src, ec))) return "";
  fs::path dst = ctx_.dataDir / "outputs" / plan_.clusterName / std::to_string(plan_.jobId);
  fs::create_directories(dst.parent_path(), ec);
  if (!ec) {
    // When the scratch directory is kept, its copy of the outputs must stay too; otherwise a
    // rename avoids copying.
    if (ctx_.opts.keepScratch) {
      fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    } else {
      fs::rename(src, dst, ec);
    }
  }
  if (ec) return fmt::format("WARNING: could not keep nimbrel_output: {}", ec.message());
  auto saved = ctx_.state.Mutate([&](Data& data) {
    if (Job* j = data.FindJob(plan_.jobId)) j->outputDir = dst.string();
    return true;
  });
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  return "";
}

void LaunchSession::settle(const Ending& ending) {
  // Set first, so the destructor does not settle a second time.
  settled_ = true;
  ctx_.jobs.Remove(plan_.jobId);
  std::string now = FormatTime(NowMicros());
  bool keep = ctx_.opts.keepScratch;
  auto saved = ctx_.state.Mutate([&](Data& data) {
    if (Job* j = data.FindJob(plan_.jobId)) {
      j->status = ending.status;
      j->exitCode = ending.exitCode;
      j->completedAt = now;
      if (keep) j->scratchDir = plan_.scratch.string();
    }
    Cluster* c = data.FindCluster(plan_.clusterId);
    if (!c || c->status == "DELETED") return true;
    switch (plan_.mode) {
      case LaunchPlan::Mode::kTemporaryCluster:
        c->status = "DELETED";
        c->deletedAt = now;
        break;
      case LaunchPlan::Mode::kCreateCluster:
        c->status = ending.status == "SUCCEEDED" ? "READY" : "FAILED";
        break;
      case LaunchPlan::Mode::kExistingCluster:
        // The cluster is free again only when no other job uses it. If jobs 7 and 8 share it and 7
        // ends first, the count is 1 and it stays INUSE; when 8 ends, the count is 0 and it
        // becomes READY.
        if (c->status == "INUSE" && ctx_.jobs.RunningOn(plan_.clusterId, plan_.jobId) == 0) c->status = "READY";
        break;
    }
    return true;
  });
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  if (!keep) removeTree(plan_.scratch);
}

}  // namespace nimbrel::emulator
