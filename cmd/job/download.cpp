// `nimbrel job download <job-id>`: copies a job's output files from the S3
// bucket or Azure Blob container of its cluster into a local directory.

#include <memory>

#include "cmd/job/job.h"
#include "pkg/joboutputs/joboutputs.h"

namespace nimbrel::job {

using joboutputs::DownloadOptions;

std::unique_ptr<cli::Command> newDownloadCmd() {
  auto opts = std::make_shared<DownloadOptions>();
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
  f.IntVar(&opts->parallel, "parallel", 8, "Number of files to download at the same time (1 downloads them in turn)");
  f.IntVar(&opts->pageSize, "page-size", 0, "Keys per listing request (0 lets the storage service choose)");
  f.MarkHidden("page-size");
  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    DownloadOptions o = *opts;
    o.jobID = args[0];
    return joboutputs::Download(o, c.IO());
  };
  return cmd;
}

}  // namespace nimbrel::job
