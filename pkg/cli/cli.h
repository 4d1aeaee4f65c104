#pragma once
// The command framework: a tree of commands with typed flags, argument rules,
// pre-run hooks, help, "did you mean" suggestions and shell completion.
//
// Declaring a command:
//
//   std::unique_ptr<cli::Command> NewCmd() {
//     auto opts = std::make_shared<Options>();
//     auto cmd = std::make_unique<cli::Command>();
//     cmd->Use = "run <command>";
//     cmd->Short = "Run a job";
//     cmd->Long = "Run a job on an available cluster";
//     cmd->Args = cli::MinimumNArgs(1);
//     cmd->PreRun = checkSomething;  // runs before the action
//     cmd->Flags().StringVar(&opts->workdir, "workdir", ".", "Working directory for the task");
//     cmd->Flags().StringSliceVar(&opts->stores, "store", {}, "Stores to mount");
//     cmd->Run = [opts](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
//       c.IO().Out << "running " << args[0] << "\n";
//       return {};
//     };
//     return cmd;
//   }
//
//   root->AddCommand(run::NewCmd());
//   int status = root->Execute(args, iostreams::System());
//
// Outcomes of an action (and of a hook), see lib/errors/errors.h:
//   return {};                        success, exit status 0
//   return Fail("could not ...");     the framework prints "Error: could not ..." on
//                                     standard error, exit status 1
//   return LogFailure("...");         the framework logs the message as an error line
//                                     with the request-id suffix, exit status 1
//   return LogAndPrintFailure(l, p);  LogFailure(l), then "Error: p" on standard output
//   return Reported();                the action already printed its own messages;
//                                     nothing more is printed, exit status 1
//   return ExitWith(n);               end now with status n, nothing printed (a
//                                     cancelled prompt)
// Execute is the one place where a failure becomes output and an exit status.
//
// Parsing follows the usual POSIX/GNU conventions: flags and arguments may be
// interleaved, "--" ends the flags (everything after it is an argument), "-" alone is
// an argument. Every command gets -h/--help; the root gets a `help [command]` and a
// `completion bash|zsh|fish` command.
//
// Order of a run: find the command from the leading words; parse its flags; --help
// shows help and stops; a command without an action (a group) shows its help and
// stops; check the argument rule; check required flags; run the PersistentPreRun
// hooks from the root down to the command; its PreRun; its Run.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/flags.h"
#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"

namespace nimbrel::cli {

class Command;

/// An action or hook: the command being run and its positional arguments.
using RunFunc = std::function<Outcome(Command& cmd, const std::vector<std::string>& args)>;
/// An argument rule: returns the error message when the arguments do not fit.
using ArgsFunc = std::function<Result<>(Command& cmd, const std::vector<std::string>& args)>;

/// Any number of arguments.
ArgsFunc ArbitraryArgs();
/// No arguments: "unknown command %q for %q" (the first word, the command path).
ArgsFunc NoArgs();
/// "requires at least %d arg(s), only received %d"
ArgsFunc MinimumNArgs(int n);
/// "accepts %d arg(s), received %d"
ArgsFunc ExactArgs(int n);
/// "accepts at most %d arg(s), received %d"
ArgsFunc MaximumNArgs(int n);
/// "accepts between %d and %d arg(s), received %d"
ArgsFunc RangeArgs(int min, int max);

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  /// "name <args...>": the first word is the command's name; the rest is shown in help.
  std::string Use;
  /// One line, shown in the parent's list of commands.
  std::string Short;
  /// Shown at the top of the command's help (Short when empty).
  std::string Long;
  /// Shown under "Examples:" in help, as written (indent it yourself).
  std::string Example;
  /// Left out of help, suggestions and completion; still runs.
  bool Hidden = false;

  /// Argument rule; unset means: any arguments, except that the root rejects a
  /// first word that names no subcommand (with a suggestion and a usage hint).
  ArgsFunc Args;
  /// Runs before the action of this command and of every command below it
  /// (outermost first). Not run when a group only shows its help.
  RunFunc PersistentPreRun;
  /// Runs before this command's action.
  RunFunc PreRun;
  /// The action. A command without one is a group: run alone (or with a word that is
  /// not one of its subcommands) it shows its help and succeeds.
  RunFunc Run;

  /// Adds a subcommand and returns it.
  Command& AddCommand(std::unique_ptr<Command> sub);

  /// Flags of this command only.
  FlagSet& Flags() { return flags_; }
  /// Flags of this command that every command below it accepts too.
  FlagSet& PersistentFlags() { return persistentFlags_; }
  /// A flag of this command, its own persistent ones or an ancestor's persistent
  /// ones; nullptr when none.
  Flag* LookupFlag(std::string_view name) const;
  /// True when the flag (looked up as LookupFlag does) was set on the command line.
  bool Changed(std::string_view name) const;
  /// Marks a flag (found as LookupFlag does) as required; throws for an unknown name.
  void MarkRequired(std::string_view name);

  /// The first word of Use.
  std::string Name() const;
  /// Names from the root down, space-separated ("nimbrel job list").
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  /// Subcommands in alphabetical order.
  std::vector<Command*> Commands() const;
  /// True when the command would appear in its parent's list of commands.
  bool IsAvailable() const;

  /// Streams of the current Execute (the process's streams outside of one).
  iostreams::IOStreams& IO();

  /// The help text of this command (as -h prints it).
  std::string HelpText();
  /// Completion script for "bash", "zsh" or "fish" covering this command's tree.
  Result<std::string> CompletionScript(std::string_view shell);

  /// Runs the command line (without the program name) against this tree and
  /// returns the exit status: 0, or the status of the failure, shown as the
  /// Failure asks (printed as "Error: ...", logged, or already reported). Help
  /// goes to io.Out, errors to io.ErrOut, log lines to io.Log().
  int Execute(const std::vector<std::string>& args, iostreams::IOStreams& io);

 private:
  friend class Executor;

  FlagSet flags_;
  FlagSet persistentFlags_;
  std::vector<std::unique_ptr<Command>> commands_;
  Command* parent_ = nullptr;
  iostreams::IOStreams* io_ = nullptr;
};

/// Shows a failure exactly as the framework does when an action returns it.
/// For an action whose failure is followed by more lines (a hint, a second
/// failure, debug detail): it shows them all, then returns Reported().
void Show(iostreams::IOStreams& io, const Failure& failure);
/// Show for a LogFailure: `message` as an error line with the request-id suffix.
void LogError(logger::Logger& log, std::string_view message);

/// Case-insensitive edit distance, used for "did you mean" suggestions.
std::size_t EditDistance(std::string_view a, std::string_view b);
/// A string in double quotes with Go-style escapes, as %q prints it.
std::string Quote(std::string_view s);

}  // namespace nimbrel::cli
