#pragma once
// `job wait`: follows one job's record until it ends, for scripts and for a
// user whose terminal closed while `run` streamed.

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"

namespace nimbrel::job {

struct WaitOptions {
  std::string jobID;
  std::chrono::milliseconds interval{10'000};
  std::chrono::milliseconds timeout{0};  ///< 0: as long as the job runs
};

/// How a status reads: still going, or ended in one of three ways.
enum class JobEnd { Running, Succeeded, Failed, Cancelled };

/// The end a job's status names, whatever its case: SUCCEEDED, COMPLETED and
/// SUCCESS succeeded; FAILED and ERROR failed; CANCELLED, CANCELED and ABORTED
/// were cancelled. Any other status is still running, unless the record has
/// a completion time: then the job ended in a way we do not know, counted as
/// failed.
JobEnd ClassifyStatus(std::string_view status, bool hasCompletionTime);

/// "90s", "5m", "1h30m", "500ms", or a bare number of seconds; fails with the
/// reason on anything else, on zero parts only ("0s" is zero), and past a
/// year.
Result<std::chrono::milliseconds> ParseWaitDuration(std::string_view text);

/// Polls the user's job list every `interval` until the job ends, printing
/// each status it takes once. Success when the job succeeded; status 1 when it
/// failed, was cancelled or the timeout passed (each said on the last line).
Outcome Wait(const WaitOptions& options, iostreams::IOStreams& io);

}  // namespace nimbrel::job
