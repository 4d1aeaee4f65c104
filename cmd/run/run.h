#pragma once
// `nimbrel run <command>`: packs the working directory, submits it with the
// command to the control plane and streams the job's log until it ends.
//
// Parsing and running are apart: NewCmd binds the flags to an Options record
// and calls Run, which tests may call directly; PrepareJob (defaults and
// checks, no I/O but log lines) and executeJobWithCluster (archive, upload,
// stream) are its two halves.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"
#include "pkg/launch/request.h"
#include "pkg/logger/logger.h"
#include "pkg/richstreamer/stages.h"

namespace nimbrel::cli {
class Command;
}

namespace nimbrel::run {

/// The flags of `run` as parsed: the launch flags it shares with `cluster
/// create`, and its own.
struct Options : launch::Resources {
  std::string workdir = ".";
  std::string cloud;         ///< as typed; empty when not given
  std::string region;        ///< as typed
  std::string instanceType;  ///< as typed
  std::string cluster;       ///< id or name of a running cluster
  bool minTime = false;      ///< pick the fastest matching type instead of the cheapest
  std::string setup;
  bool container = false;
  std::string containerImageURI;
  std::string registryUsername;
  std::string registryPassword;
  /// Fetch the job's outputs into downloadDir once its final status arrives.
  bool download = false;
  std::string downloadDir = "nimbrel_output";
  /// --json (and, with --dry-run, --jq).
  jsonout::Options output;
};

class Events;

/// How executeJobWithCluster reports besides the rendered log.
struct Reporting {
  /// On success, say how to download the outputs.
  bool downloadHint = true;
  /// run --json: the launch as events instead of rendered text.
  Events* events = nullptr;
};

/// What travels with the job besides its command.
struct JobOptions {
  std::string StorageSize;  ///< as typed; parsed again when the form is built
  std::string NodeOSImageID;
  std::vector<std::string> Stores;
  bool Container = false;
  std::string ContainerImageURI;
  std::string RegistryUsername;
  std::string RegistryPassword;  ///< never logged
  std::string Cloud;             ///< "aws", "azure", "gcp" (or another lower-cased name)
  std::string Region;
  std::string InstanceType;
};

/// A job ready to submit.
struct Job {
  std::string ClusterID;  ///< digits of a running cluster; empty lets the server choose or create one
  std::int64_t StorageBytes = 0;  ///< the storage size parsed; 0 when not given
  std::string Setup;
  std::string Command;  ///< the command words joined with single spaces
  std::string Workdir;
  int NumNodes = 1;
  JobOptions Options;
};

/// Builds the job from the flags and the command words; every check that needs
/// no archive is made here, before anything is packed. With a cluster, its id
/// is taken from the value (the trailing digits) and the storage size parsed;
/// the server checks the rest. Without one, cloud, region and instance type are
/// defaulted and checked, and the storage size parsed. Logs the defaults it
/// picks (info) and the storage size (debug) to `log`. Fails with the message
/// the user sees.
Result<Job> PrepareJob(const Options& options, const std::vector<std::string>& words,
                       logger::Logger& log = logger::Discard());

/// Archives the workdir into the temporary directory, posts it with the job's
/// form to the control plane and renders the streamed log. Returns what the
/// log said once it reported the job's final status (Success when the job
/// succeeded); fails when there was no log or it ended without a final
/// status. The archive is removed on every way out, an interrupt included.
Result<richstreamer::JobResult> executeJobWithCluster(const Job& job, iostreams::IOStreams& io,
                                                     const Reporting& reporting = {});

/// The action: prepares, submits and reports, and with `download` fetches the
/// job's outputs once it ended. Fails unless the job finished successfully and
/// its outputs, when asked for, arrived.
Outcome Run(const Options& options, const std::vector<std::string>& words, iostreams::IOStreams& io);

/// The `run` command with its flags, argument rule and session guard.
std::unique_ptr<cli::Command> NewCmd();

}  // namespace nimbrel::run
