/*
 * Turns command-line flags and prompt answers into a form and an archive upload, then reads the
 * new cluster's id out of the launch log. Control runs in one line: count checks, questions for
 * unset flags, merging and validation, then the launch, with a dry run leaving after validation. A
 * failing step ends the run, so nothing is uploaded until the request has passed the local checks.
 * One options object is shared by the flag parser, which fills it, and the run handler, which
 * reads it.
 */
#include "cmd/cluster/create.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cmd/cluster/cluster.h"
#include "pkg/cli/cli.h"
#include "lib/utf8/utf8.h"
#include "pkg/cloudtypes/cloudtypes.h"
#include "pkg/cloudutil/cloudutil.h"
#include "pkg/launch/pipeline.h"
#include "pkg/launch/survey.h"
#include "pkg/launch/workdir.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"
#include "pkg/regionutil/regionutil.h"
#include "pkg/richstreamer/richstreamer.h"
#include "pkg/storageutil/storageutil.h"
#include "pkg/tui/utf8.h"
#include "pkg/validation/validation.h"

namespace nimbrel::cluster {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// The number 24 is also spelled out in the error text of PrepareCluster and in the help of
// --short-name; change the three together.
constexpr std::size_t kMaxShortName = 24;

// A key that was neither asked for nor given as a flag reads as empty text, which is how an
// unsuggested setup command ends up as an empty form field.
std::string answer(const input::Answers& answers, const std::string& key) {
  auto it = answers.find(key);
  return it == answers.end() ? std::string() : it->second;
}

// "~" and "~/x" are the home directory and x below it, made absolute; any
// other path is used as it is.
Result<std::string> expandHome(const std::string& workDir) {
  if (workDir.empty() || workDir[0] != '~') return workDir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return Fail(fmt::format("Error getting homedir from os to fix ~ in {}", workDir));
  std::string rest = workDir.substr(1);
  // Leading slashes have to go because joining a path with an absolute one discards the left side:
  // "/home/u" joined with "/x" would give "/x", not "/home/u/x".
  std::size_t lead = rest.find_first_not_of('/');
  rest = lead == std::string::npos ? std::string() : rest.substr(lead);
  std::filesystem::path joined = std::filesystem::path(home) / rest;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(joined, ec);
  if (ec) return Fail(fmt::format("Error getting absolute path from {}", joined.string()));
  // A bare "~" joins HOME with an empty path, which leaves a trailing slash: "/home/u/" is trimmed
  // to "/home/u". The size test keeps a lone "/" from being trimmed to nothing.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string SuggestSetupCommand(const std::string& dir) {
  // The order is the priority: a directory holding both requirements.txt and go.mod yields the pip
  // command.
  static const std::pair<const char*, const char*> kSuggestions[] = {
      {"requirements.txt", "pip install -r requirements.txt"},
      {"Cargo.toml", "cargo build"},
      {"Gemfile", "bundle install"},
      {"go.mod", "go mod download"},
  };
  for (const auto& [file, command] : kSuggestions) {
    struct stat st {};
    std::string path = (std::filesystem::path(dir) / file).string();
    // Existence is enough; the kind of the entry and its contents are not looked at.
    if (::stat(path.c_str(), &st) == 0) return command;
  }
  return "";
}

// A field is added only for an empty flag, and its Key must match the name PrepareCluster looks up
// in the answers ("region", "instanceType", "workDir", "setup"). With the flags all given and a
// matching project file or not, the list may be empty, and Create then skips the prompt.
Result<std::vector<input::Field>> BuildPromptFields(const CreateOptions& o, const std::string& cloud) {
  std::vector<input::Field> fields;

  if (o.region.empty()) {
    input::Field region;
    region.Key = "region";
    region.Prompt = fmt::format("Region for {}", cloud);
    region.Default = regionutil::GetDefaultRegion(cloud);
    fields.push_back(std::move(region));
  }

  if (o.instanceType.empty()) {
    // The catalogue is searched only when the type is going to be asked for; a type given by flag
    // is not compared with the resource minimums here.
    auto found = launch::MatchingInstances(cloud, o);
    if (!found) return Fail(found.error());
    const cloudtypes::InstanceList& matches = *found;
    std::string suggestions;
    for (const auto& m : matches)
      suggestions +=
          fmt::format("\n - {}: {}{}", m->Type, m->Description, m->IsRecommended ? " (recommended)" : "");
    input::Field type;
    type.Key = "instanceType";
    type.Prompt = "Instance type";
    // The default is picked from the matches, so accepting it also respects the requested
    // minimums.
    type.Default = cloudtypes::GetCheapestInstanceType(matches);
    // The cloud name is captured by value because the validator is called after this function has
    // returned. True means the typed text is accepted.
    type.Validator = [cloud](const std::string& typed) {
      return !cloudtypes::IsInstanceTypeTooSmall(cloud, typed);
    };
    type.ErrorPrompt =
        "Invalid instance type. Small instances (AWS: nano/micro, Azure: A0/A1/B0/B1, GCP: "
        "e2-micro/e2-small/f1-micro) have insufficient resources to function properly.";
    type.PreMessage = fmt::format("Suggestions for {}:{}", cloud, suggestions);
    fields.push_back(std::move(type));
  }

  if (o.workdir.empty()) {
    input::Field workDir;
    workDir.Key = "workDir";
    workDir.Prompt = "Working directory";
    workDir.Default = ".";
    fields.push_back(std::move(workDir));
  }

  if (o.setup.empty()) {
    // The working directory's answer is not known yet: look where the flag
    // points, or here.
    std::string suggestion = SuggestSetupCommand(o.workdir.empty() ? "." : o.workdir);
    // Without a suggestion there is no question at all, and the setup command stays empty.
    if (!suggestion.empty()) {
      input::Field setup;
      setup.Key = "setup";
      setup.Prompt = "Cluster Setup Command";
      setup.Default = std::move(suggestion);
      fields.push_back(std::move(setup));
    }
  }
  return fields;
}

// Flags and answers are first merged under the prompt keys and then copied to the form under the
// server's field names, for example "instanceType" becomes "instance_type". The order of the
// checks decides which message a user with several mistakes sees first.
Result<ClusterRequest> PrepareCluster(const CreateOptions& o, const std::string& cloud, input::Answers info,
                                      logger::Logger& log) {

  info["cloud"] = cloud;
  // Flags are written after the answers, so a flag wins if both hold a value. Empty flags are
  // skipped, or they would wipe out what the user typed.
  if (!o.region.empty()) info["region"] = o.region;
  if (!o.instanceType.empty()) info["instanceType"] = o.instanceType;
  if (!o.workdir.empty()) info["workDir"] = o.workdir;
  if (!o.setup.empty()) info["setup"] = o.setup;

  // The size is worked out before the other checks, even when no size was given, but it reaches
  // the form only in the disk_size line below.
  auto storageBytes = launch::StorageBytes(o, log);
  if (!storageBytes) return Fail(storageBytes.error());

  if (!o.shortName.empty()) {
    // Decoding first makes the limit count characters and not bytes: 24 two-byte letters take 48
    // bytes and still fit.
    std::size_t length = utf8::Decode(o.shortName).size();
    if (length > kMaxShortName)
      return Fail(fmt::format("Short name must be 24 UTF-8 characters or less. Current length: {} characters",
                              length));
  }

  std::string instanceType = answer(info, "instanceType");
  std::string region = answer(info, "region");
  std::string setup = answer(info, "setup");

  // Its findings go to the log and do not stop the launch.
  validation::ValidateSetupCommand(setup, log);

  // Repeats the size rule of the prompt's validator for types that came from a flag and so never
  // passed that validator.
  if (auto placed = launch::CheckPlacement(cloud, region, instanceType); !placed) return Fail(placed.error());

  auto workDir = expandHome(answer(info, "workDir"));
  if (!workDir) return Fail(workDir.error());

  ClusterRequest req;
  req.WorkDir = std::move(*workDir);
  req.Fields["cloud"] = cloud;
  req.Fields["region"] = region;
  req.Fields["instance_type"] = instanceType;
  req.Fields["setup"] = setup;
  req.Fields["stores"] = launch::JoinStores(o.stores);
  req.Fields["num_nodes"] = std::to_string(o.numNodes);
  // Integer division rounds down to whole GiB: 1610612736 bytes (1.5 GiB) is sent as "1". The
  // field is left out when the flag was not given, as are the two optional ones below.
  if (!o.storageSize.empty()) req.Fields["disk_size"] = std::to_string(*storageBytes / kGiB);
  if (!o.shortName.empty()) req.Fields["short_name"] = o.shortName;
  if (!o.nodeosImageID.empty()) req.Fields["image_id"] = o.nodeosImageID;
  return req;
}

// The pipeline object owns the archive path and lives until this function returns, so the path
// reference and the send callback below stay valid during the upload.
Result<std::string> LaunchCluster(const ClusterRequest& req, iostreams::IOStreams& io) {
  logger::Logger& log = io.Log();

  launch::Pipeline pipeline(io, "cluster");
  if (auto packed = pipeline.PackWorkdir(req.WorkDir); !packed)
    return Fail(fmt::format("failed to create zipFile={} for workDir={}: {}", pipeline.ArchivePath(), req.WorkDir,
                            packed.error()));
  const std::string& archivePath = pipeline.ArchivePath();
  // Checking the archive here reports a local file problem with its system error text, before any
  // connection is made.
  if (auto readable = pipeline.ArchiveSize(); !readable)
    return Fail(
        fmt::format("error opening zip file: open {}: {}", archivePath, std::strerror(readable.error().err)));

  log.Debug(fmt::format("Creating cluster from {} with archive {}", req.WorkDir, archivePath));
  const ncp::Client client = ncp::NewClient();
  // The upload is handed over as a callback, so the pipeline supplies the stream handlers and
  // decides when the request goes out. Captures are by reference, which holds because the call
  // below finishes before they go out of scope.
  auto send = [&](const ncp::StreamHandlers& handlers) {
    return client.CreateCluster(req.Fields, archivePath, handlers);
  };
  // The launch log is rendered from the answer's headers on.
  launch::StreamPlan plan;
  plan.stream.InterruptNotice =
      "Interrupted: stopped following the cluster's launch log. `nimbrel cluster list` and `nimbrel status` show "
      "what happened to the cluster.";
  launch::Streamed streamed = pipeline.UploadAndStream(send, std::move(plan));

  // The outcome is unpacked from the outside in: was there a launch log, could it be followed, did
  // it report success, and did it name a cluster. The inner result may be read only after the
  // outer one is known to be present.
  if (!streamed.job) {
    if (!streamed.sent) return Fail(fmt::format("error creating cluster: {}", streamed.sent.error().message));
    return Fail("cluster creation failed");  // an answer that was not a launch log
  }
  const auto& result = *streamed.job;
  if (!result) return Fail(fmt::format("cluster creation failed: {}", result.error()));
  if (!result->Success) return Fail("cluster creation failed");
  // Success alone is not enough, since the caller prints the id as proof of the new cluster.
  if (result->ClusterID.empty()) return Fail("could not identify newly created cluster from stream");
  return result->ClusterID;
}

Outcome Create(const CreateOptions& options, iostreams::IOStreams& io) {
  logger::Logger& log = io.Log();
  log.Debug("Running cluster create command");

  // Bad counts are refused before any question is asked, so the user does not answer prompts for a
  // launch that cannot happen.
  if (auto counts = launch::CheckCounts(options); !counts) return Fail(counts.error());
  std::string cloud = cloudutil::NormalizeCloudProvider(options.cloud);
  // The warning is judged on the text as typed, while the steps after it work with the normalised
  // name. An unknown cloud is a warning here, not a failure.
  if (std::string w = cloudutil::UnknownCloudWarning(options.cloud); !w.empty()) log.Warning(w);
  auto fields = BuildPromptFields(options, cloud);
  if (!fields) return Fail(fields.error());
  input::Answers answers;
  // With nothing left to ask, the prompt is not opened and the answers stay empty.
  if (!fields->empty()) {
    auto asked = input::AskFields(io, *fields);
    if (!asked) return ExitWith(1);  // cancelled; the prompt said so
    answers = std::move(*asked);
  }

  auto request = PrepareCluster(options, cloud, std::move(answers), log);
  if (!request) return Fail(request.error());

  // Placed after PrepareCluster, so a dry run fails on the same bad input as a real one, and
  // before LaunchCluster, so it neither packs nor sends anything.
  if (options.dryRun) {
    // Everything up to the upload: the checks above, and the walk the archive would take.
    auto survey = launch::DescribeUpload(request->WorkDir, log);
    if (!survey) return Fail("dry run: " + survey.error());
    io.Out << launch::RenderSurvey(*survey, request->WorkDir);
    return {};
  }

  auto id = LaunchCluster(*request, io);
  if (!id) return Fail(id.error());
  log.Info(fmt::format("Cluster created successfully with ID: {}", *id));
  return {};
}

std::unique_ptr<cli::Command> newCreateCmd() {
  // The flags keep pointers into this object and are filled in after this function has returned.
  // The run handler's copy of the shared pointer keeps it alive for as long as the command can
  // run.
  auto opts = std::make_shared<CreateOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "create";
  cmd->Short = "Create a cluster";
  cmd->Long =
      "Create a new cluster on the specified Cloud, Region, with optional workdir and setup commands to help "
      "configure the cluster\n"
      "\n"
      "While the launch log streams it is also saved, as plain text, to ~/.nimbrel/logs/<job-id>.log when it\n"
      "names a job; `nimbrel job log` prints it later. Set NIMBREL_NO_SAVED_LOGS=1 to save nothing.";
  cmd->Example =
      "  nimbrel cluster create --store my-input --store https://myaccount.blob.core.windows.net/my-output";

  cli::FlagSet& f = cmd->Flags();
  f.StringVar(&opts->cloud, "cloud", "", "Cloud provider (aws, azure, gcp)");
  f.StringVar(&opts->region, "region", "", "Region for the cluster");
  f.StringVar(&opts->instanceType, "instance-type", "", "Instance type for the cluster");
  f.StringVar(&opts->workdir, "workdir", "", "Working directory to upload to the cluster");
  f.StringVar(&opts->setup, "setup", "", "Setup command to run in the cluster");
  f.StringVar(&opts->shortName, "short-name", "", "Short name for the cluster (up to 24 UTF-8 characters)");
  // The flags shared with other launches fill the Resources base of the same object.
  launch::AddResourceFlags(f, *opts);

  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>&) -> Outcome {
    return Create(*opts, c.IO());
  };
  return cmd;
}

}  // namespace nimbrel::cluster
