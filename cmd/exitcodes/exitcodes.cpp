/*
 * Builds a command that exists only for its long help text: one fixed sentence followed by a
 * constant Markdown table. The table is a single string pieced together from adjacent literals, so
 * a row ends only where a literal carries a newline, and a sentence that runs on needs the space
 * at the end of its fragment. Nothing here computes or enforces a status; the rows describe what
 * the named commands do, so a changed exit path in one of them needs its row changed as well.
 */
#include "cmd/exitcodes/exitcodes.h"

namespace nimbrel::exitcodes {
namespace {

// A Markdown table, readable as it is on a terminal; docs/exit-codes.md
// carries the same lines.
constexpr const char* kTable =
    "| status | when |\n"
    "|---|---|\n"
    "| 0 | The command did what it was asked. `run` and `job wait`: the job succeeded. "
    "`status --watch`: left with q, Esc, Ctrl+C, SIGINT, SIGTERM or SIGHUP, or at the end of input. "
    "`billing create`: the offer to add a card was declined. |\n"
    "| 1 | The command failed; its message says why (\"Error: ...\" or an ERROR log line, on standard error). "
    "Also: a usage error (an unknown command or flag, wrong arguments, `--jq` without `--json`, `--json` with "
    "`status --watch`); a `--jq` expression that does not compile or fails on the document; `cli doctor` when "
    "a check failed (after its report, with or without `--json`); `run` when the job failed or its log ended "
    "without a final status, or when `--download` did not fetch every output; `job download` when an object "
    "failed or a name was refused (after its document, with `--json`); `job log` when the job has no saved log; "
    "Ctrl+C during a download (incomplete files are removed); `job wait` when the job failed or was cancelled, "
    "or `--timeout` passed; a prompt "
    "cancelled with Esc or Ctrl+C; Ctrl+C while `run` or `cluster create` pack or upload the working "
    "directory (nothing was created); Ctrl+C typed while `run` or `cluster create` draw the live log on a "
    "terminal. |\n"
    "| 128 + N | The process ended by signal N, and the shell shows 128 + N: 130 for SIGINT (Ctrl+C), 143 for "
    "SIGTERM, 129 for SIGHUP. This is every other interrupt: during `job wait`, a listing or a prompt read "
    "without the line editor; SIGTERM or SIGHUP while `run` or `cluster create` pack or upload; any interrupt "
    "once their upload is complete, and a signal (not the key) while they show the live log. Temporary "
    "files are removed first. |\n";

}  // namespace

std::unique_ptr<cli::Command> NewCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "exit-codes";
  cmd->Short = "What the exit statuses of nimbrel mean";
  // The std::string wrapper is needed because two C strings cannot be joined with +. The blank
  // line after the sentence separates it from the table, which Markdown would otherwise read as
  // part of the paragraph.
  cmd->Long = std::string("Exit statuses of nimbrel. With --json the status is the same as without it.\n\n") + kTable;
  return cmd;
}

}  // namespace nimbrel::exitcodes
