// `nimbrel job wait ID`: the job's record from the user's job list, polled
// until the job ends. The first poll lists every job (the job may be older
// than any window); later ones ask only for jobs created since this one was,
// so each poll stays small.

#include "cmd/job/wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "cmd/job/job.h"
#include "pkg/cli/cli.h"
#include "lib/strutil/strutil.h"
#include "pkg/logger/logger.h"
#include "pkg/validation/validation.h"
#include "pkg/ncp/client.h"

namespace nimbrel::job {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls that fail one after another before the wait gives up.
constexpr int kMaxFailedPolls = 5;

// Picks the largest unit that divides the duration exactly, so nothing is rounded: 7,200,000 ms is
// "2h", 5,400,000 ms is "90m" and 1500 ms is "1500ms".
std::string shownDuration(milliseconds d) {
  const long long ms = d.count();
  if (ms % 3'600'000 == 0) return fmt::format("{}h", ms / 3'600'000);
  if (ms % 60'000 == 0) return fmt::format("{}m", ms / 60'000);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

// Names are compared trimmed and in upper case, and they decide before the completion time does: "
// succeeded " with a completion time is a success, while an unlisted status with one counts as
// failed.
JobEnd ClassifyStatus(std::string_view status, bool hasCompletionTime) {
  const std::string s = strutil::ToUpperASCII(strutil::TrimSpace(status));
  if (s == "SUCCEEDED" || s == "COMPLETED" || s == "SUCCESS") return JobEnd::Succeeded;
  if (s == "FAILED" || s == "ERROR") return JobEnd::Failed;
  if (s == "CANCELLED" || s == "CANCELED" || s == "ABORTED") return JobEnd::Cancelled;
  return hasCompletionTime ? JobEnd::Failed : JobEnd::Running;
}

// Reads number and unit pairs from left to right and adds them up in milliseconds: "1h30m" is
// 3,600,000 + 1,800,000 = 5,400,000. Units may come in any order and may repeat.
Result<milliseconds> ParseWaitDuration(std::string_view text) {
  const std::string t(strutil::TrimSpace(text));
  if (t.empty()) return Fail("a duration is empty");
  constexpr long long kYear = 365LL * 24 * 3'600'000;
  long long total = 0;
  std::size_t i = 0;
  bool bare = true;
  while (i < t.size()) {
    std::size_t start = i;
    long long n = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      n = n * 10 + (t[i] - '0');
      // Checked at each digit, so n cannot overflow however many digits follow. It also bounds the
      // product with the unit below, which stays within a long long.
      if (n > kYear) return Fail(fmt::format("{} is longer than a year", t));
      ++i;
    }
    if (i == start) return Fail(fmt::format("{} is not a duration such as 30s, 5m or 1h30m", t));
    long long unit = 1000;  // a bare number counts seconds
    // Tested before the single letters; otherwise the "m" of "500ms" would be taken for minutes.
    // At the end of the text the comparison simply fails.
    if (t.compare(i, 2, "ms") == 0) {
      unit = 1;
      i += 2;
    } else if (i < t.size() && (t[i] == 'h' || t[i] == 'm' || t[i] == 's')) {
      unit = t[i] == 'h' ? 3'600'000 : t[i] == 'm' ? 60'000 : 1000;
      ++i;
    } else if (i < t.size()) {
      return Fail(fmt::format("{} is not a duration such as 30s, 5m or 1h30m", t));
    } else if (!bare) {
      // Reached when the text ends on a number after an earlier part: "1h30" is refused as
      // unclear, while "30" alone passes and means 30 seconds.
      return Fail(fmt::format("{} is not a duration such as 30s, 5m or 1h30m", t));
    }
    bare = false;
    total += n * unit;
    if (total > kYear) return Fail(fmt::format("{} is longer than a year", t));
  }
  return milliseconds{total};
}

// Each pass asks for the job list, prints a changed status, and then returns or sleeps. The job's
// own end gives success or exit status 1; a refused login, repeated failures and a job absent from
// the list go through LogFailure instead.
Outcome Wait(const WaitOptions& o, iostreams::IOStreams& io) {
  logger::Logger& log = io.Log();
  log.Debug("Running job wait command");
  if (!validation::IsJobID(o.jobID))
    return Fail(fmt::format("invalid job id {}: a job id is a number, as `nimbrel job list` shows it",
                            strutil::EscapeControls(o.jobID)));
  // Also turns down a zero interval, which ParseWaitDuration accepts and which would poll without
  // a pause.
  if (o.interval < milliseconds{1000})
    return Fail(fmt::format("--interval {} is too short: poll at most once a second", shownDuration(o.interval)));

  const ncp::Client client = ncp::NewClient();
  // A steady clock, so a change of the system time neither shortens nor stretches the timeout.
  const Clock::time_point started = Clock::now();
  std::string since;  // the job's creation time, once known
  std::string lastStatus;
  bool seen = false;
  int failedPolls = 0;
  for (;;) {
    auto jobs = client.ListUserJobs(since);
    if (!jobs) {
      const ncp::Error& e = jobs.error();
      // A refusal with 401 or 403 ends the wait at once, since asking again with the same login
      // would not help. Other errors may pass and are retried.
      if (e.Is(ncp::Error::Kind::Refused) && (e.status == 401 || e.status == 403))
        return LogFailure(fmt::format("Failed to get the status of job {}: {}. You may need to log in again.",
                                      o.jobID, e.Text()));
      // Counts failures in a row only: fail, fail, success, fail leaves it at 1. The fifth in a
      // row ends the wait.
      if (++failedPolls >= kMaxFailedPolls)
        return LogFailure(fmt::format("Failed to get the status of job {} {} times in a row: {}", o.jobID,
                                      failedPolls, e.Text()));
      log.Debug(fmt::format("Polling job {} failed ({} of {}): {}", o.jobID, failedPolls, kMaxFailedPolls,
                            e.Text()));
    } else {
      failedPolls = 0;
      const ncp::JobRecord* job = nullptr;
      // IDs are compared as text, so the typed one must look just as to_string writes it. The
      // pointer leads into this poll's list and is gone after the pass; what is needed later is
      // copied to since and lastStatus.
      for (const auto& j : *jobs)
        if (std::to_string(j.ID) == o.jobID) job = &j;
      if (job == nullptr) {
        // An ID missing from the first answer, which covers the full list, was probably mistyped
        // or belongs to someone else; one that was seen before has dropped out of the list. The
        // two get different messages.
        if (!seen)
          return LogFailure(fmt::format("Job {} is not among your jobs; `nimbrel job list --since 30d` lists them",
                                        o.jobID));
        return LogFailure(fmt::format("Job {} is no longer in your job list", o.jobID));
      }
      // Set once, from the first record found, and passed to the later polls as their lower bound.
      if (!seen) since = job->CreatedAt;
      seen = true;
      if (job->Status != lastStatus || lastStatus.empty()) {
        lastStatus = job->Status;
        // The status comes from the service, so control characters are escaped before they can act
        // on the terminal. The flush lets a script reading a pipe see the line right away.
        io.Out << fmt::format("Job {}: {}\n", o.jobID, strutil::EscapeControls(job->Status)) << std::flush;
      }
      switch (ClassifyStatus(job->Status, !job->CompletedAt.empty())) {
        case JobEnd::Running:
          break;
        case JobEnd::Succeeded:
          io.Out << fmt::format("Job {} succeeded.\n", o.jobID) << std::flush;
          return {};
        case JobEnd::Failed:
          io.Out << fmt::format("Job {} failed (status {}).\n", o.jobID, strutil::EscapeControls(job->Status))
                 << std::flush;
          return ExitWith(1);
        case JobEnd::Cancelled:
          io.Out << fmt::format("Job {} was cancelled (status {}).\n", o.jobID,
                                strutil::EscapeControls(job->Status))
                 << std::flush;
          return ExitWith(1);
      }
    }
    // Failed polls get here too, so the timeout also runs while the service does not answer.
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    milliseconds next = o.interval;
    if (o.timeout.count() > 0) {
      // Checked after the poll, so a job that has ended by the last look is reported as ended and
      // not as timed out.
      if (waited >= o.timeout) {
        io.Out << fmt::format("Gave up waiting for job {} after {}: its status is still {}.\n", o.jobID,
                              shownDuration(o.timeout),
                              lastStatus.empty() ? "unknown" : strutil::EscapeControls(lastStatus))
               << std::flush;
        return ExitWith(1);
      }
      // Cuts the last sleep to the time left: with an interval of 10s and a timeout of 25s the
      // polls start at about 0, 10, 20 and 25 seconds.
      next = std::min(next, o.timeout - waited);
    }
    std::this_thread::sleep_for(next);
  }
}

std::unique_ptr<cli::Command> newWaitCmd() {
  auto opts = std::make_shared<WaitOptions>();
  // Durations are kept as text until the command runs, because the flags take strings and
  // ParseWaitDuration gives the error. The callback shares ownership, so the pointers given to the
  // flags stay valid.
  auto interval = std::make_shared<std::string>("10s");
  auto timeout = std::make_shared<std::string>("0");
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "wait <job-id>";
  cmd->Short = "Wait until a job ends";
  cmd->Long =
      "Follow a job's status until it ends, printing each status it takes.\n\n"
      "Exits 0 when the job succeeded, and 1 when it failed, was cancelled or the timeout passed; "
      "the last line says which. Useful in scripts, and to pick up a job whose `nimbrel run` was "
      "closed.";
  cmd->Example =
      "  nimbrel job wait 1234\n"
      "  nimbrel job wait 1234 --interval 30s --timeout 2h && nimbrel job download 1234";
  cmd->Args = cli::ExactArgs(1);
  cmd->Flags().StringVar(interval.get(), "interval", "10s", "Time between two looks at the job's status (at least 1s)");
  cmd->Flags().StringVar(timeout.get(), "timeout", "0",
                      "Give up after this long, e.g. 30m or 2h (0: wait as long as the job runs)");
  cmd->Run = [opts, interval, timeout](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    opts->jobID = args[0];
    auto i = ParseWaitDuration(*interval);
    if (!i) return Fail("invalid --interval: " + i.error());
    // The default "0" parses to zero, which Wait takes as no timeout.
    auto t = ParseWaitDuration(*timeout);
    if (!t) return Fail("invalid --timeout: " + t.error());
    opts->interval = *i;
    opts->timeout = *t;
    return Wait(*opts, c.IO());
  };
  return cmd;
}

}  // namespace nimbrel::job
