#pragma once
// `job log`: prints a job's log as `run` or `cluster create` saved it on this
// machine, and follows it while the command that writes it runs.

#include <chrono>
#include <filesystem>
#include <string>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"

namespace nimbrel::job {

struct LogOptions {
  std::string jobID;
  long long tail = -1;  ///< last lines to print first; negative: the whole log
  bool follow = false;  ///< keep printing while the writer runs
  std::chrono::milliseconds poll{250};
  std::filesystem::path dir;  ///< empty: the saved-logs directory
};

/// Prints the saved log. Fails, pointing to `job list`, when the job has none.
Outcome PrintLog(const LogOptions& options, iostreams::IOStreams& io);

}  // namespace nimbrel::job
