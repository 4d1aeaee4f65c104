// `nimbrel job download <job-id>`: copies a job's output files from the S3
// bucket or Azure Blob container of its cluster into a local directory.

#include <fmt/format.h>

#include <memory>

#include "cmd/job/job.h"
#include "pkg/joboutputs/joboutputs.h"
#include "pkg/jsonout/jsonout.h"
#include "pkg/jsonout/records.h"

namespace nimbrel::job {

using joboutputs::DownloadOptions;

namespace {

struct DownloadFlags {
  DownloadOptions download;
  jsonout::Options output;
};

// With --json: the same download, log lines on standard error, then what
// became of each listed name as one document (also when some failed).
Outcome downloadAsDocument(DownloadOptions o, const jsonout::Options& output, iostreams::IOStreams& terminal) {
  jsonout::DocumentStreams document(terminal);
  iostreams::IOStreams& io = document.IO();
  o.itemize = true;
  joboutputs::Summary summary;
  Outcome done = joboutputs::Download(o, io, &summary);
  // No listing, no document: the failure alone says why.
  if (!done && summary.where.empty()) return done;
  if (auto printed = jsonout::Print(io, output, jsonout::DownloadToJson(o.jobID, o.destination, summary)); !printed)
    return printed;
  return done;
}

}  // namespace

std::unique_ptr<cli::Command> newDownloadCmd() {
  auto flags = std::make_shared<DownloadFlags>();
  auto opts = std::shared_ptr<DownloadOptions>(flags, &flags->download);
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "download <job-id>";
  cmd->Short = "Download job results";
  cmd->Long = "Download results from a completed job";
  cmd->Example =
      "  # The outputs of job 42 into ./results, four files at a time\n"
      "  nimbrel job download 42 --destination results --parallel 4\n"
      "\n"
      "  # Where files land: on AWS the job's keys (42/...) arrive as results/42/...;\n"
      "  # on Azure every blob of the job's container arrives as results/<blob name>";
  cmd->Args = cli::ExactArgs(1);
  cli::FlagSet& f = cmd->Flags();
  f.StringVar(&opts->destination, "destination", "nimbrel_output", "Destination directory to save downloaded files");
  f.IntVar(&opts->parallel, "parallel", 8,
           "Number of files to download at the same time (1 downloads them in turn); when not given, 8 at "
           "first and up to 64 while more at once make the download faster");
  f.IntVar(&opts->pageSize, "page-size", 0, "Keys per listing request (0 lets the storage service choose)");
  f.MarkHidden("page-size");
  auto output = std::shared_ptr<jsonout::Options>(flags, &flags->output);
  jsonout::AddFlags(*cmd, output, cli::ExactArgs(1));
  f.Lookup("json")->Usage =
      "Print what became of each listed name (fetched, failed, refused, skipped) as one JSON document";
  cmd->Run = [flags](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    DownloadOptions o = flags->download;
    o.jobID = args[0];
    // Given, the number holds; left out, the pool sizes itself for the link.
    if (!c.Changed("parallel")) o.parallel = 0;
    else if (o.parallel < 1)
      return Fail(fmt::format("invalid --parallel {}: at least one transfer is needed", o.parallel));
    if (flags->output.json) return downloadAsDocument(o, flags->output, c.IO());
    return joboutputs::Download(o, c.IO());
  };
  return cmd;
}

}  // namespace nimbrel::job
