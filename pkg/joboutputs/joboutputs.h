#pragma once
// Fetching a job's output files from the S3 bucket or Azure Blob container of
// its cluster into a local directory: the job's record, the storage
// credentials, the listing and the parallel transfers. `job download` is this
// alone; `run --download` calls it when the job's final status arrives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"

namespace nimbrel::joboutputs {

struct DownloadOptions {
  std::string jobID;
  std::string destination = "nimbrel_output";
  /// Transfers at once; 1 fetches one object after another. 0 sizes the
  /// pool for the link: 8 at first, more while more make it faster.
  int parallel = 0;
  int pageSize = 0;  ///< keys per listing page; 0 lets the service choose
  /// Appended to the line an interrupted download ends with: how to fetch
  /// the files later. Empty: the line alone.
  std::string interruptHint = {};
  /// Storage that does not exist (the S3 bucket, the job's Azure container)
  /// counts as a job without outputs instead of a failure: a job that wrote
  /// nothing may have none.
  bool missingStorageIsEmpty = false;
  /// Fill the summary's lists of names (job download --json).
  bool itemize = false;
};

/// One listed name and what became of it.
struct Item {
  std::string name;    ///< key or blob name, as listed
  std::string path;    ///< where it landed (fetched) or would have (failed, skipped); empty when refused
  std::int64_t bytes = -1;  ///< listed size; -1 when the listing did not say
  std::string reason;  ///< why it was refused or skipped; empty otherwise
};

/// What a download did, for a summary line.
struct Summary {
  std::size_t listed = 0;  ///< objects the listing gave as the job's
  std::size_t saved = 0;   ///< files written under their final names
  std::int64_t bytes = 0;  ///< bytes of those files
  /// The folder the files land in: the destination, or destination/<job id>
  /// on AWS, where keys carry the job's id as their first folder. Empty when
  /// the download stopped before its listing.
  std::string where = {};
  /// With DownloadOptions::itemize: every listed name in one of the lists.
  /// Skipped are folder markers and the objects an interrupt left untried;
  /// refused the names that cannot be files of the destination.
  std::vector<Item> fetched = {}, failed = {}, refused = {}, skipped = {};
};

/// A secret as debug lines may show it: up to 31 bytes all "*"; longer ones
/// keep their first and last 4 bytes, with every byte between them "*" except
/// "-" (a GUID-shaped secret keeps its dashes).
std::string maskAzureSecret(std::string_view secret);

/// Downloads the job's outputs. Every failure is an error line with the
/// request id; fails when anything failed, an object included. Fills
/// `summary` when given, whatever the outcome.
Outcome Download(const DownloadOptions& options, iostreams::IOStreams& io, Summary* summary = nullptr);

}  // namespace nimbrel::joboutputs
