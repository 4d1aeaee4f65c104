// The aisuggest command: flags, the analysis report, the call to AIML and the
// suggested command line.

#include "cmd/aisuggest/aisuggest.h"

#include <fmt/format.h>

#include "pkg/cloudutil/cloudutil.h"
#include "pkg/config/config.h"
#include "lib/jsontext/jsontext.h"
#include "pkg/ncp/client.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::aisuggest {
namespace {

// An estimate outside 0-100 falls back to the flag default instead of the nearest bound: 150 and
// -1 both become 5, while 0 and 100 stay.
int clampEstimate(int v) { return v < 0 || v > 100 ? 5 : v; }

// A server's value in a log line: every control character escaped, line
// breaks included, so a value cannot start a line of its own ("INFO: ...").
std::string shown(std::string_view value) { return strutil::EscapeControls(value); }

// An error answer in a log line: its start only (a body of megabytes is no
// message), on one line, escaped.
constexpr std::size_t kShownBodyBytes = 2000;
// Cutting comes before escaping, so the work is bounded by the limit, though the escaped text may
// end up longer than it.
std::string shownBody(std::string_view body) { return shown(strutil::Abbreviate(body, kShownBodyBytes)); }

void logAnalysis(logger::Logger& log, const Options& o, const Analysis& a, const std::string& detected) {
  log.Info("Workdir analysis complete:");
  // Integer division drops the remainder, so 1535 bytes show as 1 KB and 1023 as 0 KB.
  log.Info(fmt::format("- Workdir size: {} KB", a.workdirSize / 1024));
  log.Info(fmt::format("- Dataset size: {} KB", a.datasetSize / 1024));
  // Dataset and code sizes need not add up to the workdir size: a small file with an unrecognised
  // extension counts only towards the total.
  log.Info(fmt::format("- Code size: {} KB", a.codeSize / 1024));
  log.Info(fmt::format("- Detected libraries: {}", detected));
  if (!o.minTime.empty()) log.Info(fmt::format("- Min time: {}", o.minTime));
  if (!o.maxTime.empty()) log.Info(fmt::format("- Max time: {}", o.maxTime));
  if (!o.minCost.empty() && !o.maxCost.empty())
    log.Info(fmt::format("- Cost range: {}-{}", o.minCost, o.maxCost));
  else if (!o.minCost.empty())
    log.Info(fmt::format("- Cost range: min {}", o.minCost));
  else if (!o.maxCost.empty())
    log.Info(fmt::format("- Cost range: max {}", o.maxCost));
  // The flag may be set to 0, which stays in the options but is not worth a log line.
  if (o.gpu && *o.gpu > 0) log.Info(fmt::format("- Required GPUs: {}", *o.gpu));
  if (o.cpu && *o.cpu > 0) log.Info(fmt::format("- Required CPUs: {}", *o.cpu));
  if (o.ram && *o.ram > 0) log.Info(fmt::format("- Required RAM: {} GB", *o.ram));
}

}  // namespace

// Checks the options, analyses the directory, asks the server and prints the command line,
// returning at the first failure. The options are taken by value because they are normalised in
// place before the request is built from them.
Outcome Suggest(iostreams::IOStreams& io, Options o) {
  auto& log = io.Log();
  log.Debug("Running aisuggest command");
  for (int* est : {&o.cpuEst, &o.gpuEst, &o.ramEst, &o.netEst, &o.storageEst}) *est = clampEstimate(*est);
  // Only the verdict is used here; the cost text stays in the options as typed. Both costs are
  // checked before the directory walk and the request, so a typing mistake fails early.
  if (auto c = ParseCostValue(o.minCost); !c) return LogFailure(fmt::format("Invalid min-cost: {}", c.error()));
  if (auto c = ParseCostValue(o.maxCost); !c) return LogFailure(fmt::format("Invalid max-cost: {}", c.error()));

  o.cloud = cloudutil::NormalizeCloudProvider(o.cloud);
  // No partial result is asked for, since a failed walk ends the command. Directories that cannot
  // be listed only produce warnings through the callback.
  auto analysis = AnalyzeWorkdir(o.workdir.empty() ? "." : o.workdir, nullptr,
                                 [&log](std::string_view warning) { log.Warning(std::string(warning)); });
  if (!analysis) return LogFailure(fmt::format("Failed to analyze workdir: {}", analysis.error()));
  logAnalysis(log, o, *analysis, analysis->libraries);

  log.Info("Calling AIML API to get infrastructure recommendations...");
  const ncp::Client aiml(ncp::AIMLBaseURL(), config::GetString("access_token"));
  auto rec = aiml.RecommendInfrastructure(BuildRequest(o, *analysis));
  if (!rec) {
    const ncp::Error& e = rec.error();
    // A transport failure has only a message to show, while a refusal has a status and a body from
    // the server, which is shortened and escaped before logging. Whatever remains is reported as
    // an unreadable answer.
    if (e.Is(ncp::Error::Kind::Transport))
      return LogFailure(fmt::format("Failed to send request: {}", e.message));
    if (e.Is(ncp::Error::Kind::Refused))
      return LogFailure(fmt::format("API request failed with status {}: {}", e.status, shownBody(e.body)));
    return LogFailure(fmt::format("Failed to parse response: {}", e.message));
  }

  log.Info("Successfully received infrastructure recommendation:");
  log.Info(fmt::format("- Cloud: {}", shown(rec->Cloud)));
  log.Info(fmt::format("- Region: {}", shown(rec->Region)));
  log.Info(fmt::format("- Instance Type: {}", shown(rec->InstanceType)));
  log.Info(fmt::format("- Num Nodes: {}", rec->NumNodes));
  log.Info(fmt::format("- Storage Type: {}", shown(rec->StorageType)));
  log.Info(fmt::format("- Storage Size: {}", shown(rec->StorageSize)));

  // The suggestion goes to the output stream, apart from the log lines. GenerateRunCommand quotes
  // the server's values for the shell itself, so they are not passed through shown() here.
  io.Out << "\nBased on the workdir analysis, here's a suggested command to run your job:\n"
         << GenerateRunCommand(*rec) << " <your_command>\n"
         << "\nReplace <your_command> with the actual command you want to run.\n"
         << std::flush;
  return {};
}

std::unique_ptr<cli::Command> NewCmd() {
  // The flags keep raw pointers into these objects and are filled in after this function returns.
  // The Run closure shares ownership, which keeps the targets alive as long as the command holds
  // it.
  auto opts = std::make_shared<Options>();
  auto gpu = std::make_shared<int>(0), cpu = std::make_shared<int>(0), ram = std::make_shared<int>(0);
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "aisuggest";
  cmd->Short = "Suggest infrastructure based on workdir analysis";
  cmd->Long =
      "Analyze the workdir and suggest appropriate infrastructure for running tasks. You can specify a preferred "
      "cloud provider using the --cloud flag (aws, azure, gcp).";
  cmd->Hidden = true;
  cmd->Args = cli::ArbitraryArgs();
  auto& f = cmd->Flags();
  f.StringVar(&opts->workdir, "workdir", "", "Working directory to analyze");
  // The estimate defaults repeat those in Options and the fallback in clampEstimate; all three
  // need to change together.
  f.IntVar(&opts->cpuEst, "cpu-est", 5, "CPU intensity estimate (0-100)");
  f.IntVar(&opts->gpuEst, "gpu-est", 5, "GPU intensity estimate (0-100)");
  f.IntVar(&opts->ramEst, "ram-est", 5, "RAM intensity estimate (0-100)");
  f.IntVar(&opts->netEst, "net-est", 5, "Network intensity estimate (0-100)");
  f.IntVar(&opts->storageEst, "storage-est", 5, "Storage intensity estimate (0-100)");
  f.StringVar(&opts->location, "location", "Austin", "Preferred location");
  f.StringVar(&opts->cloud, "cloud", "aws", "Cloud provider (AWS, Azure, GCP)");
  f.StringVar(&opts->libraries, "libraries", "", "Comma-separated list of additional libraries");
  f.StringVar(&opts->minTime, "min-time", "", "Minimum time estimate (e.g. '3d 8h 30m')");
  f.StringVar(&opts->maxTime, "max-time", "", "Maximum time estimate (e.g. '3d 8h 30m')");
  f.StringVar(&opts->minCost, "min-cost", "", "Minimum cost estimate (e.g. '100', '$100/hr', '0.50/min')");
  f.StringVar(&opts->maxCost, "max-cost", "", "Maximum cost estimate (e.g. '500', '$500/hr', '2.00/min')");
  f.IntVar(gpu.get(), "gpu", 0, "Get instance with N GPUs");
  f.IntVar(cpu.get(), "cpu", 0, "Get instance type with N CPUs");
  f.IntVar(ram.get(), "ram", 0, "Instance with N GB RAM");
  cmd->Run = [opts, gpu, cpu, ram](cli::Command& c, const std::vector<std::string>&) -> Outcome {
    // Working on a copy leaves the flag targets as parsed.
    Options o = *opts;
    // A plain int cannot tell an omitted flag from an explicit zero, so Changed decides: `--gpu 0`
    // stores 0, while no flag leaves the optional empty.
    if (c.Changed("gpu")) o.gpu = *gpu;
    if (c.Changed("cpu")) o.cpu = *cpu;
    if (c.Changed("ram")) o.ram = *ram;
    return Suggest(c.IO(), std::move(o));
  };
  return cmd;
}

}  // namespace nimbrel::aisuggest
