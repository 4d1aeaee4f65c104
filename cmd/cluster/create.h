#pragma once
// `nimbrel cluster create`: settles cloud, region, instance type, working
// directory and setup command (asking for what the flags leave open), checks
// them, uploads the working directory with the cluster's settings and follows
// the launch log until the server names the new cluster.
//
// The steps are apart so tests can call them: BuildPromptFields (what to
// ask), PrepareCluster (the checks after the prompts, no I/O but log lines),
// LaunchCluster (archive, upload, stream).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/input/input.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/launch/request.h"
#include "pkg/logger/logger.h"

namespace nimbrel::cluster {

/// The flags of `cluster create` as parsed (empty text means not given): the
/// launch flags it shares with `run`, and its own.
struct CreateOptions : launch::Resources {
  std::string cloud;
  std::string region;
  std::string instanceType;
  std::string workdir;
  std::string setup;
  std::string shortName;
};

/// The setup command a project's files suggest: the first of requirements.txt,
/// Cargo.toml, Gemfile and go.mod found in `dir` decides ("pip install -r
/// requirements.txt", "cargo build", "bundle install", "go mod download").
/// Empty when none is there.
std::string SuggestSetupCommand(const std::string& dir);

/// The questions for what the flags leave open, in the order they are asked:
/// region, instance type (with the matching catalogue entries as
/// suggestions), working directory, setup command (only when the project
/// suggests one). `cloud` is the normalised cloud name. Fails when no
/// instance type matches the --cpu/--gpu/--ram minimums.
Result<std::vector<input::Field>> BuildPromptFields(const CreateOptions& options, const std::string& cloud);

/// A cluster request ready to send.
struct ClusterRequest {
  /// The form's text fields: cloud, region, instance_type, setup, stores,
  /// num_nodes, and disk_size (whole GiB), short_name and image_id when given.
  std::map<std::string, std::string> Fields;
  /// The directory to upload, "~" expanded.
  std::string WorkDir;
};

/// Merges the answers with the flags and checks, in this order: storage size,
/// short name, (setup warnings, logged only), region, too-small instance type,
/// working directory. Fails with the message the user sees.
Result<ClusterRequest> PrepareCluster(const CreateOptions& options, const std::string& cloud,
                                      input::Answers answers, logger::Logger& log = logger::Discard());

/// Archives the working directory into the temporary directory, posts it with
/// the form and renders the launch log; returns the new cluster's id. The
/// archive is removed on every way out, an interrupt included.
Result<std::string> LaunchCluster(const ClusterRequest& request, iostreams::IOStreams& io);

/// The action: asks, checks, launches and reports the new cluster's id.
Outcome Create(const CreateOptions& options, iostreams::IOStreams& io);

}  // namespace nimbrel::cluster
