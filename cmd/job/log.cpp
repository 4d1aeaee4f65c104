/*
 * Prints a job's log from the file saved on this machine, whole or only its last lines, and can go
 * on following it. The command callback checks the flags and fills a LogOptions; PrintLog then
 * opens the file once and moves its offset to where printing starts. That offset is the state the
 * steps share: copyAvailable reads from it to the end of the file, so a later call goes on where
 * the last one stopped. In follow mode the same descriptor also tells whether the writer is still
 * running.
 */
#include "cmd/job/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "cmd/job/job.h"
#include "lib/errors/errno_text.h"
#include "pkg/joblog/joblog.h"
#include "pkg/validation/validation.h"

namespace nimbrel::job {
namespace {

// Copies what the file holds from its current offset to standard output.
Result<> copyAvailable(int fd, iostreams::IOStreams& io) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::ErrnoText(errno));
    }
    if (n == 0) break;
    io.Out.write(buf, n);
  }
  // Flushed at the end of a pass, so followed lines appear before the next sleep and a failed
  // write shows up in the check that comes next.
  io.Out.flush();
  if (!io.Out) return Fail("could not write to standard output");
  return {};
}

}  // namespace

Outcome PrintLog(const LogOptions& o, iostreams::IOStreams& io) {
  // Checked before the ID becomes part of a file path.
  if (!validation::IsJobID(o.jobID))
    return Fail(fmt::format("Invalid job ID '{}': a job ID is a number", o.jobID));
  std::filesystem::path dir = o.dir;
  if (dir.empty()) {
    auto found = joblog::Directory();
    if (!found) return Fail(found.error());
    dir = *found;
  }
  const std::filesystem::path path = joblog::PathFor(dir, o.jobID);
  // O_NOFOLLOW makes the open fail when the log's own name is a symbolic link; links in the
  // directories above it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return Fail(fmt::format(
          "no saved log for job {}: logs are saved on the machine where `nimbrel run` streamed them; "
          "`nimbrel job list` shows the job's status",
          o.jobID));
    return Fail(fmt::format("could not open {}: {}", path.string(), errors::ErrnoText(errno)));
  }
  // Closes the descriptor on each return below. It holds the address of fd, so fd must stay
  // declared before it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });

  auto start = joblog::TailOffset(fd, o.tail);
  if (!start) return Fail(fmt::format("could not read {}: {}", path.string(), start.error()));
  if (::lseek(fd, *start, SEEK_SET) < 0)
    return Fail(fmt::format("could not read {}: {}", path.string(), errors::ErrnoText(errno)));
  if (auto copied = copyAvailable(fd, io); !copied)
    return Fail(fmt::format("could not print {}: {}", path.string(), copied.error()));
  if (!o.follow) return {};
  // Follows while the writer holds its lock; once it is gone, what it wrote
  // last is printed and the command ends.
  for (;;) {
    // The writer is checked before the copy. In the other order, lines written after the copy but
    // before the writer ended would be lost, because the loop would stop without reading again.
    const bool active = joblog::WriterActive(fd);
    if (auto copied = copyAvailable(fd, io); !copied)
      return Fail(fmt::format("could not print {}: {}", path.string(), copied.error()));
    if (!active) return {};
    std::this_thread::sleep_for(o.poll);
  }
}

std::unique_ptr<cli::Command> newLogCmd() {
  auto opts = std::make_shared<LogOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "log <job-id>";
  cmd->Short = "Print a job's saved log";
  cmd->Long = fmt::format(
      "Print the log of a job as `nimbrel run` (or `cluster create`) received it on this machine.\n\n"
      "While they stream, both commands save the log as plain text in ~/.nimbrel/logs/<job-id>.log, "
      "so it survives a closed terminal. The newest 100 logs are kept, 1 GiB in all; older ones are "
      "removed first. Set {}=1 to stop saving logs.\n\n"
      "With --follow the command keeps printing while the `nimbrel run` that writes the log is alive, "
      "and ends when it ends.",
      joblog::kDisableVariable);
  cmd->Example =
      "  nimbrel job log 1234\n"
      "  nimbrel job log 1234 --tail 20 --follow";
  cmd->Args = cli::ExactArgs(1);
  auto tail = std::make_shared<int>(-1);
  cmd->Flags().IntVar(tail.get(), "tail", -1, "Print only the last `N` lines (-1: the whole log)");
  cmd->Flags().BoolVarP(&opts->follow, "follow", 'f', false,
                        "Keep printing new lines while the nimbrel run that writes the log is alive");
  // The flags write through raw pointers into opts and tail; capturing both shared pointers keeps
  // that storage alive after newLogCmd returns.
  cmd->Run = [opts, tail](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    if (*tail < -1) return Fail(fmt::format("invalid --tail {}: give a number of lines, or -1 for all", *tail));
    LogOptions o = *opts;
    o.jobID = args[0];
    o.tail = *tail;
    return PrintLog(o, c.IO());
  };
  return cmd;
}

}  // namespace nimbrel::job
