/*
 * Carries out the `run` command, from its flags to the exit status. NewCmd binds the flags to a
 * shared Options record; its action copies that record, settles the download choice and calls Run.
 * Run has PrepareJob fill in and check the job, then either prints a dry-run survey or submits the
 * job through executeJobWithCluster and, if asked, fetches the outputs. With --json and no dry
 * run, an Events object accompanies these steps and gets its End event last, once the outcome of
 * both job and download is known.
 */
#include "cmd/run/run.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd/run/events.h"
#include "pkg/cli/cli.h"
#include "pkg/cloudtypes/cloudtypes.h"
#include "pkg/cloudutil/cloudutil.h"
#include "pkg/joboutputs/joboutputs.h"
#include "pkg/jsonout/records.h"
#include "lib/strutil/strutil.h"
#include "pkg/launch/pipeline.h"
#include "pkg/launch/progress.h"
#include "pkg/launch/survey.h"
#include "pkg/launch/workdir.h"
#include "pkg/logger/logger.h"
#include "pkg/sessionguard/sessionguard.h"
#include "pkg/regionutil/regionutil.h"
#include "pkg/storageutil/storageutil.h"
#include "pkg/validation/validation.h"

namespace nimbrel::run {
namespace {

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The run of ASCII digits that ends the value: a bare id ("17") or a cluster
// name ("nimbrel-org-3-clst-17"). Empty when the value does not end in a digit.
std::string trailingDigits(std::string_view value) {
  // Scans back from the end and stops at the first non-digit: "nimbrel-org-3-clst-17" gives "17",
  // and the earlier 3 is never reached.
  std::size_t start = value.size();
  while (start > 0 && value[start - 1] >= '0' && value[start - 1] <= '9') --start;
  return std::string(value.substr(start));
}

// Fetches the outputs of the job that just ended and says in one line what
// arrived. A job that wrote nothing says so instead of failing.
Outcome downloadOutputs(const richstreamer::JobResult& result, const std::string& dir, iostreams::IOStreams& io,
                        Events* events) {
  logger::Logger& log = io.Log();
  // The id is needed both for the request and for the command suggested in the interrupt hint, so
  // nothing can be fetched without it.
  if (result.JobID.empty())
    return LogFailure("cannot download the job's outputs: its log did not say the job's id; `nimbrel job list` shows it");
  joboutputs::DownloadOptions o;
  o.jobID = result.JobID;
  o.destination = dir;
  o.missingStorageIsEmpty = true;
  std::string later = "nimbrel job download " + result.JobID;
  // The default directory is left out of the suggested command. Any other is quoted so the command
  // can be pasted into a shell, and its control characters are escaped because the hint is shown
  // to the user.
  if (dir != "nimbrel_output") later += " --destination " + strutil::EscapeControls(strutil::ShellQuote(dir));
  o.interruptHint = fmt::format("`{}` fetches them later", later);

  joboutputs::Summary summary;
  if (events != nullptr) events->Stage("downloading");
  Outcome fetched = joboutputs::Download(o, io, &summary);
  // Sent on failure too, with whatever the summary holds by then, so each "downloading" stage is
  // followed by a download event.
  if (events != nullptr) events->Download(summary, fetched.has_value());
  if (fetched && summary.listed == 0) {
    log.Info(fmt::format("Job {} wrote no outputs: there was nothing to download", result.JobID));
    return fetched;
  }
  // A download that failed part way still reports the files it saved, while the failure itself is
  // returned below. A failure with nothing saved logs no line here.
  if (summary.saved > 0 || fetched) {
    log.Info(fmt::format("Downloaded {} {} ({}) to {}", summary.saved, summary.saved == 1 ? "file" : "files",
                         launch::FormatBytes(summary.bytes), strutil::EscapeControls(summary.where)));
  }
  return fetched;
}

}  // namespace

Result<Job> PrepareJob(const Options& options, const std::vector<std::string>& words, logger::Logger& log) {
  if (auto counts = launch::CheckCounts(options); !counts) return Fail(counts.error());

  Job job;
  job.Setup = options.setup;
  job.Command = joinWords(words);
  job.Workdir = options.workdir;
  job.NumNodes = options.numNodes;
  JobOptions& jo = job.Options;
  jo.StorageSize = options.storageSize;
  jo.NodeOSImageID = options.nodeosImageID;
  jo.Stores = options.stores;
  jo.Container = options.container;
  jo.ContainerImageURI = options.containerImageURI;
  jo.RegistryUsername = options.registryUsername;
  jo.RegistryPassword = options.registryPassword;
  jo.Cloud = cloudutil::NormalizeCloudProvider(options.cloud);
  // An unfamiliar cloud name only earns a warning at this point. The warning is worked out from
  // the text as typed, not from the normalized name.
  if (std::string w = cloudutil::UnknownCloudWarning(options.cloud); !w.empty()) log.Warning(w);
  jo.Region = options.region;
  jo.InstanceType = options.instanceType;

  // This branch returns early, so none of the defaults and placement checks below apply to a named
  // cluster. Region and instance type stay as typed, possibly empty, and formFields then leaves
  // the empty ones out.
  if (!options.cluster.empty()) {
    // The server knows the cluster's cloud, region and size; it validates them.
    job.ClusterID = trailingDigits(options.cluster);
    // A value such as "prod" has no trailing digits and is refused here. Going on with an empty id
    // would mean asking the server to choose or create a cluster instead.
    if (job.ClusterID.empty()) return Fail(fmt::format("Invalid cluster ID format: {}", options.cluster));
    log.Info(fmt::format("Using cluster {} (backend will validate cluster state)", job.ClusterID));
    // Without a typed size StorageBytes stays 0, which formFields takes as "do not send".
    if (!jo.StorageSize.empty()) {
      auto bytes = storageutil::ParseStorageSize(jo.StorageSize);
      if (!bytes) return Fail("invalid storage size format: " + bytes.error());
      job.StorageBytes = *bytes;
    }
    return job;
  }

  // Tests the typed value, because jo.Cloud has already been through normalization.
  if (options.cloud.empty()) log.Info("Cloud not specified, defaulting to \"AWS\"");

  // The default region depends on the cloud, so the cloud must be settled first. The placement
  // check further down needs both.
  if (jo.Region.empty()) {
    jo.Region = regionutil::GetDefaultRegion(jo.Cloud);
    log.Info(fmt::format("Region not specified, defaulting to \"{}\"", jo.Region));
  }

  if (jo.InstanceType.empty()) {
    // Candidates come from the cloud and the resource flags. --min-time only matters in this
    // block: an instance type given by the user is kept whatever that flag says.
    auto matches = launch::MatchingInstances(jo.Cloud, options);
    if (!matches) return Fail(matches.error());
    if (options.minTime) {
      jo.InstanceType = cloudtypes::GetFastestInstanceType(*matches);
      log.Info(fmt::format("Instance type not specified, identified \"{}\" as the fastest type", jo.InstanceType));
    } else {
      jo.InstanceType = cloudtypes::GetCheapestInstanceType(*matches);
      log.Info(fmt::format("Instance type not specified, identified \"{}\" as the cheapest type", jo.InstanceType));
    }
  }

  // Runs after the defaults are filled in, so typed and chosen values go through the same check.
  if (auto placed = launch::CheckPlacement(jo.Cloud, jo.Region, jo.InstanceType); !placed)
    return Fail(placed.error());

  auto bytes = launch::StorageBytes(options, log);
  if (!bytes) return Fail(bytes.error());
  job.StorageBytes = *bytes;

  return job;
}

Outcome Run(const Options& options, const std::vector<std::string>& words, iostreams::IOStreams& terminal) {
  // With --json standard output carries JSON alone; log lines go to standard error.
  jsonout::DocumentStreams document(terminal);
  // With --json, io refers to a stream owned by `document`, so `document` has to live as long as
  // anything that writes to io, the Events object included.
  iostreams::IOStreams& io = options.output.json ? document.IO() : terminal;
  logger::Logger& log = io.Log();
  log.Debug("Running run command");
  std::optional<Events> events;
  // A dry run prints one survey rather than a series of events, so `events` stays empty and the
  // code below tests it before use. It is built in place because its mutex makes Events impossible
  // to copy or move.
  if (options.output.json && !options.dryRun) events.emplace(io);
  // Sends the closing "error" event before the failure is logged, so a script reading the events
  // sees an ending even when no job ever started.
  auto failedLaunch = [&events](const std::string& why) {
    if (events) events->End({.outcome = "error", .job = std::nullopt, .exitStatus = 1, .error = why});
    return LogFailure(why);
  };

  auto job = PrepareJob(options, words, log);
  if (!job) return failedLaunch(job.error());

  if (options.dryRun) {
    // Everything up to the upload: the checks above, and the walk the archive would take.
    auto survey = launch::DescribeUpload(job->Workdir, log);
    if (!survey) return LogFailure("dry run: " + survey.error());
    if (options.output.json) return jsonout::Print(io, options.output, jsonout::SurveyToJson(*survey, job->Workdir));
    io.Out << launch::RenderSurvey(*survey, job->Workdir);
    return {};
  }

  // The hint about downloading later is dropped when this run will download by itself. The Events
  // pointer is only borrowed; `events` outlives the call.
  auto ended = executeJobWithCluster(*job, io, {.downloadHint = !options.download, .events = events ? &*events : nullptr});
  if (!ended) return failedLaunch(ended.error());
  if (ended->Success) log.Info("Job completed successfully");
  // A failed job's outputs (checkpoints, logs) are what its author needs next.
  Outcome fetched = options.download
                        ? downloadOutputs(*ended, options.downloadDir, io, events ? &*events : nullptr)
                        : Outcome{};
  // Waits for the download because exit_status covers both steps. A successful job whose download
  // failed gives outcome "succeeded", exit_status 1 and an error text; a failed job with no
  // download asked for gives "failed", 1 and a null error.
  if (events) {
    events->End({.outcome = OutcomeOf(*ended),
                 .job = *ended,
                 .exitStatus = ended->Success && fetched ? 0 : 1,
                 .error = fetched ? "" : "the job's outputs were not all downloaded"});
  }
  // The streamed log has shown how the job ended; scripts need the outcome.
  if (!ended->Success) return Reported();
  // Only a successful job gets this far, so the result of the download decides. When none was
  // asked for, the empty Outcome counts as success.
  return fetched;
}

std::unique_ptr<cli::Command> NewCmd() {
  // Shared because the flags write through pointers into this record after NewCmd has returned.
  // The action's lambda holds a reference too, which keeps the record alive until the command
  // runs.
  auto opts = std::make_shared<Options>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "run <command>";
  cmd->Short = "Run a job";
  cmd->Long =
      "Run a job on an available cluster\n"
      "\n"
      "The working directory (--workdir) is packed and uploaded with the job. To leave things out (a\n"
      "virtual environment, data sets, earlier outputs), list them in a .nimbrelignore file in its root,\n"
      "written like a .gitignore (patterns, ! to take a path back, a trailing / for directories, a\n"
      "leading / to anchor to the root, **). --dry-run shows what would be uploaded without sending\n"
      "anything.\n"
      "\n"
      "While the job's log streams it is also saved, as plain text, to ~/.nimbrel/logs/<job-id>.log;\n"
      "`nimbrel job log` prints it later. Set NIMBREL_NO_SAVED_LOGS=1 to save nothing.";
  cmd->Example =
      "  # Run a script on the cheapest matching instance (AWS us-west-2 unless told otherwise)\n"
      "  nimbrel run python3 train.py\n"
      "\n"
      "  # One GPU; flags after -- belong to your program\n"
      "  nimbrel run --gpu 1 -- python3 train.py --epochs 10\n"
      "\n"
      "  # On a cluster that is already running\n"
      "  nimbrel run --cluster nimbrel-org-3-clst-17 -- ls -la\n"
      "\n"
      "  # Fetch the job's outputs into ./nimbrel_output/ as soon as it ends, whether it succeeded or not\n"
      "  nimbrel run --download python3 train.py";
  cmd->Args = cli::MinimumNArgs(1);
  sessionguard::RequireSession(*cmd);

  cli::FlagSet& f = cmd->Flags();
  f.StringVar(&opts->workdir, "workdir", ".", "Working directory for the task");
  f.StringVar(&opts->cloud, "cloud", "", "Cloud provider (AWS, GCP, Azure)");
  f.StringVar(&opts->region, "region", "", "Region to use for cloud provider");
  f.StringVar(&opts->instanceType, "instance-type", "", "Instance type to use if creating a cluster");
  f.StringVar(&opts->cluster, "cluster", "",
              "Cluster ID of already-running cluster; without this a cluster will be chosen, or created");
  f.BoolVar(&opts->minTime, "min-time", false, "Select the instance which will minimize runtime");
  f.StringVar(&opts->setup, "setup", "", "Setup command to run before the main command");
  f.BoolVar(&opts->container, "container", false, "Wrap the command in a Docker container");
  f.StringVar(&opts->containerImageURI, "container-image-uri", "",
              "Container image URI (e.g. docker.io/library/ubuntu:20.04, registry.example.com/team/trainer:latest)");
  f.StringVar(&opts->registryUsername, "registry-username", "", "Container registry username");
  f.StringVar(&opts->registryPassword, "registry-password", "", "Container registry password");
  f.StringVar(&opts->downloadDir, "download", "",
              "When the job ends, successful or not, download its outputs into `DIR` as job download does "
              "(--download alone: nimbrel_output)");
  // Lets --download stand without a value: in `run --download python3 train.py` the directory is
  // nimbrel_output and python3 stays part of the job's command.
  f.SetNoOptDefVal("download", "nimbrel_output");
  // An aliasing shared_ptr: it points at the `output` member but shares ownership of the whole
  // Options record, so the member cannot outlive its parent.
  auto output = std::shared_ptr<jsonout::Options>(opts, &opts->output);
  jsonout::AddFlags(*cmd, output, cli::MinimumNArgs(1));
  // Has to follow AddFlags, which registers the flags looked up here. The general help texts are
  // replaced because `run` writes events rather than a single document.
  f.Lookup("json")->Usage =
      "Write the launch as JSON Lines on standard output, one event a line (stages, upload progress, ids, each log "
      "line, the outcome); with --dry-run, the survey as one JSON document";
  f.Lookup("jq")->Usage = "Filter the --dry-run --json document with a jq expression";
  launch::AddResourceFlags(f, *opts);

  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    // Works on a copy, so the values derived here do not leak back into the record the flags are
    // bound to.
    Options o = *opts;
    // Whether to download is read from the flag having been given, not from its value. An explicit
    // empty value therefore still counts as given, and is refused below instead of being quietly
    // ignored.
    o.download = c.Flags().Changed("download");
    // A jq filter needs one whole document, which only the dry run produces.
    if (o.output.filter && !o.dryRun)
      return Fail("--jq filters a document: with run it needs --dry-run (run --json writes one event a line)");
    if (o.download && o.downloadDir.empty())
      return Fail("--download needs a directory when given a value (--download alone downloads into nimbrel_output)");
    return Run(o, args, c.IO());
  };
  return cmd;
}

}  // namespace nimbrel::run
