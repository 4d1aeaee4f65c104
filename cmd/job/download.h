#pragma once
// `nimbrel job download <job-id>`: copies a job's output files from the
// S3 bucket or Azure Blob container of its cluster into a local directory.

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"

namespace nimbrel::job {

/// The flags and argument of `job download`.
struct DownloadOptions {
  std::string jobID;
  std::string destination = "nimbrel_output";
  int parallel = 8;  ///< transfers at once; 1 fetches one object after another
  int pageSize = 0;  ///< keys per listing page; 0 lets the service choose
};

/// A secret as debug lines may show it: up to 12 bytes all "*"; longer ones
/// keep their first and last 6 bytes, with every byte between them "*" except
/// "-" (a GUID-shaped secret keeps its dashes).
std::string maskAzureSecret(std::string_view secret);

/// The action. Every failure is an error line with the request id; the
/// command exits 1 when anything failed, an object included.
Outcome Download(const DownloadOptions& options, iostreams::IOStreams& io);

}  // namespace nimbrel::job
