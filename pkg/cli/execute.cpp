// Running a command line: finding the command, parsing its flags, checking its
// argument rule and required flags, running hooks and the action, and turning the
// outcome into an exit status.
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "pkg/cli/cli.h"
#include "pkg/cli/internal.h"
#include "pkg/cli/version.h"
#include "pkg/logger/logger.h"
#include "pkg/requestid/requestid.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::cli {

// Walks one command line through the tree in a fixed order: run() completes the tree, find()
// strips the command names, and execute() parses what is left and calls the hooks and the action.
// The FlagSets built on the way are temporary but share their Flag objects with the commands, so a
// value parsed into a merged set is the one the action reads. prepare() has to come before find():
// once --help is known as a boolean, `--help build` leaves `build` to be found as a command
// instead of taking it as the flag's value.
class Executor {
 public:
  explicit Executor(Command& root) : root_(root) {}

  int run(const std::vector<std::string>& args);

 private:
  struct Found {
    Command* cmd;
    std::vector<std::string> args;  // the command line minus the command names
  };

  void prepare(Command& cmd);
  Found find(const std::vector<std::string>& args);
  Outcome execute(Command& cmd, const std::vector<std::string>& args);
  static FlagSet mergedFlags(Command& cmd);
  static Result<std::vector<std::string>> parse(FlagSet& flags, const std::vector<std::string>& args);
  static std::size_t firstWord(const std::vector<std::string>& args, std::size_t from, const FlagSet& flags);

  Command& root_;
};

namespace {

// Marks the flag changed only after its value was accepted, since the required-flag check and help
// detection rely on that mark. The error names both forms when there is a shorthand, as in `-n,
// --count`.
Result<> setFlag(Flag& flag, std::string_view value) {
  if (auto r = flag.Val->Set(value); !r) {
    std::string name =
        flag.Shorthand != 0 ? fmt::format("-{}, --{}", flag.Shorthand, flag.Name) : "--" + flag.Name;
    return Fail(fmt::format("invalid argument {} for {} flag: {}", Quote(value), Quote(name), r.error()));
  }
  flag.Changed = true;
  return {};
}

bool helpRequested(const FlagSet& flags) {
  Flag* help = flags.Lookup("help");
  return help != nullptr && help->Changed && help->Val->String() == "true";
}

// Flushes standard output (the stream and, for the process's own, stdio,
// which the logger writes through) and says whether everything reached it.
Result<> outputWritten(iostreams::IOStreams& io) {
  // Cleared so that a nonzero value below comes from this flush and not from an older call.
  errno = 0;
  io.Out.flush();
  bool failed = !io.Out.good();
  // Kept before fflush() can overwrite it; the first reason found is the one reported.
  int err = errno;
  if (io.OutFd == STDOUT_FILENO) {
    if (std::fflush(stdout) != 0 && err == 0) err = errno;
    // The stdio error mark is sticky, so this also catches a write that failed earlier in the run.
    failed = failed || std::ferror(stdout) != 0;
  }
  if (!failed) return {};
  return Fail(err != 0 ? fmt::format("could not write to standard output: {}", std::strerror(err))
                       : std::string("could not write to standard output"));
}

}  // namespace

std::string Suggestions(Command& cmd, std::string_view typed) {
  std::string out;
  std::string typedLower = strutil::ToLowerASCII(typed);
  for (Command* sub : cmd.Commands()) {
    if (!sub->IsAvailable()) continue;
    std::string name = sub->Name();
    // The prefix test ignores ASCII case and accepts names that are much longer: `STA` offers
    // `status`.
    if (EditDistance(typed, name) <= 2 || strutil::ToLowerASCII(name).starts_with(typedLower)) {
      out += "\t" + name + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// Merge keeps the flag already present under a name, so the command's own flags win, then the
// persistent flags of the nearest ancestor.
FlagSet Executor::mergedFlags(Command& cmd) {
  FlagSet merged;
  merged.Merge(cmd.flags_);
  for (Command* c = &cmd; c != nullptr; c = c->parent_) merged.Merge(c->persistentFlags_);
  return merged;
}

// Adds -h/--help to every command of the tree that lacks it.
void Executor::prepare(Command& cmd) {
  // On a second run over the same tree this lookup finds the flag added before; declaring it again
  // would throw.
  FlagSet merged = mergedFlags(cmd);
  if (merged.Lookup("help") == nullptr) {
    // An `h` already taken, here or by an inherited flag, keeps its meaning, and help gets the
    // long form alone.
    char shorthand = merged.LookupShorthand('h') == nullptr ? 'h' : 0;
    cmd.flags_.BoolP("help", shorthand, false, "help for " + cmd.Name());
  }
  for (auto& sub : cmd.commands_) prepare(*sub);
}

// Index of the first word at or after `from` that is not a flag or a flag's value,
// or args.size(). A flag this level does not know is assumed to take a value, so a
// subcommand's own flag may stand before the subcommand's name.
std::size_t Executor::firstWord(const std::vector<std::string>& args, std::size_t from,
                                const FlagSet& flags) {
  // With `-n 5 build`, where -n needs a value, index 1 is skipped and 2 is returned; with a
  // boolean `-v build` the answer is 1.
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return args.size();
    if (s.empty() || s == "-") continue;
    if (s[0] != '-') return i;
    if (s.find('=') != std::string::npos) continue;
    const Flag* f = nullptr;
    if (s.starts_with("--")) {
      f = flags.Lookup(std::string_view(s).substr(2));
    } else if (s.size() == 2) {
      f = flags.LookupShorthand(s[1]);
    } else {
      continue;  // grouped shorthands carry their own values
    }
    if (f == nullptr || f->NoOptDefVal.empty()) ++i;  // skip its value
  }
  return args.size();
}

Executor::Found Executor::find(const std::vector<std::string>& args) {
  Found found{&root_, args};
  while (true) {
    FlagSet flags = mergedFlags(*found.cmd);
    // The search restarts at 0 after each step because the new command's flags can change which
    // words are values. With a boolean --verbose, `--verbose remote add x` loses `remote`, then
    // `add`, and leaves `--verbose x`.
    std::size_t i = firstWord(found.args, 0, flags);
    if (i == found.args.size()) break;
    Command* next = nullptr;
    for (auto& sub : found.cmd->commands_) {
      if (sub->Name() == found.args[i]) next = sub.get();
    }
    if (next == nullptr) break;
    found.args.erase(found.args.begin() + static_cast<std::ptrdiff_t>(i));
    found.cmd = next;
  }
  return found;
}

// The first bad word ends parsing, but flags set before it keep their new values.
Result<std::vector<std::string>> Executor::parse(FlagSet& flags, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return Fail(fmt::format("bad flag syntax: {}", s));
      }
      // Only the first `=` splits, so `--set=a=b` gives the value `a=b`, and `--set=` gives an
      // empty one.
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = flags.Lookup(name);
      if (f == nullptr) return Fail(fmt::format("unknown flag: --{}", name));
      Result<> r;
      if (eq != std::string_view::npos) {
        r = setFlag(*f, body.substr(eq + 1));
      } else if (!f->NoOptDefVal.empty()) {
        // A flag with a bare value leaves the next word alone: `--verbose false` turns verbose on
        // and keeps `false` as an argument.
        r = setFlag(*f, f->NoOptDefVal);
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, so `--count -3` works; the increment
        // keeps the loop from reading it again.
        r = setFlag(*f, args[++i]);
      } else {
        return Fail(fmt::format("flag needs an argument: --{}", name));
      }
      if (!r) return Fail(r.error());
      continue;
    }
    // One or more shorthands: -v, -vx, -n value, -nvalue, -n=value.
    std::string_view rest = std::string_view(s).substr(1);
    // For `-vn5` with a boolean v, the first pass sets v and drops one letter, and the second
    // gives `5` to n.
    while (!rest.empty()) {
      char c = rest[0];
      Flag* f = flags.LookupShorthand(c);
      if (f == nullptr) {
        return Fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, rest));
      }
      Result<> r;
      // Tested before the bare value so that `-v=false` can switch a boolean off.
      if (rest.size() > 1 && rest[1] == '=') {
        r = setFlag(*f, rest.substr(2));
        rest = {};
      } else if (!f->NoOptDefVal.empty()) {
        r = setFlag(*f, f->NoOptDefVal);
        rest.remove_prefix(1);
      } else if (rest.size() > 1) {
        r = setFlag(*f, rest.substr(1));
        rest = {};
      } else if (i + 1 < args.size()) {
        r = setFlag(*f, args[++i]);
        rest = {};
      } else {
        return Fail(fmt::format("flag needs an argument: '{}' in -{}", c, rest));
      }
      if (!r) return Fail(r.error());
    }
  }
  return positional;
}

Outcome Executor::execute(Command& cmd, const std::vector<std::string>& args) {
  FlagSet flags = mergedFlags(cmd);
  auto positional = parse(flags, args);
  if (!positional) return Fail(positional.error());

  // Version and help requests return before the argument rule and the required flags are checked,
  // so they work on an incomplete command line. Help wins when both are given.
  if (std::string version = RequestedVersion(flags); !version.empty() && !helpRequested(flags)) {
    cmd.IO().Out << cmd.Name() << " version " << version << "\n";
    return {};
  }
  if (helpRequested(flags) || !cmd.Run) {
    cmd.IO().Out << cmd.HelpText();
    return {};
  }

  if (cmd.Args) {
    if (auto r = cmd.Args(cmd, *positional); !r) return r;
  }

  std::vector<std::string> missing;
  for (Flag* f : flags.Sorted()) {
    if (f->Required && !f->Changed) missing.push_back(f->Name);
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "\"" : ", \"") + m + "\"";
    return Fail(fmt::format("required flag(s) {} not set", names));
  }

  // Collected from the command upwards, then reversed, so the outermost hook runs first. Each hook
  // gets the command being run, not the one that declared the hook, and the first failure stops
  // the rest and the action.
  std::vector<Command*> chain;
  for (Command* c = &cmd; c != nullptr; c = c->parent_) chain.push_back(c);
  std::ranges::reverse(chain);
  for (Command* c : chain) {
    if (c->PersistentPreRun) {
      if (auto r = c->PersistentPreRun(cmd, *positional); !r) return r;
    }
  }
  if (cmd.PreRun) {
    if (auto r = cmd.PreRun(cmd, *positional); !r) return r;
  }
  return cmd.Run(cmd, *positional);
}

int Executor::run(const std::vector<std::string>& args) {
  auto& io = root_.IO();
  if (root_.parent_ == nullptr) AddDefaultCommands(root_);
  prepare(root_);

  Outcome result;
  bool hint = false;
  Command* cmd = &root_;
  try {
    Found found = find(args);
    cmd = found.cmd;
    // A word after the root that names no command is a mistake, not an argument.
    if (cmd == &root_ && root_.parent_ == nullptr && !root_.Args && !root_.commands_.empty()) {
      FlagSet flags = mergedFlags(root_);
      std::size_t i = firstWord(found.args, 0, flags);
      if (i < found.args.size()) {
        const std::string& word = found.args[i];
        result = Fail(fmt::format("unknown command {} for {}{}", Quote(word), Quote(root_.CommandPath()),
                                  Suggestions(root_, word)));
        hint = true;
      }
    }
    if (result) result = execute(*cmd, found.args);
  } catch (const std::exception& e) {
    // This also turns the std::logic_error of a mistaken flag access inside an action into an
    // ordinary failure.
    result = Fail(e.what());
  }

  // Output that could not be written (a full disk, a closed pipe while
  // SIGPIPE is ignored) is lost: that is a failure, reported once, unless
  // the command has already failed for a reason of its own.
  if (auto written = outputWritten(io); !written && result) result = Fail(written.error());
  if (result) return 0;
  const Failure& failure = result.error();
  Show(io, failure);
  if (failure.shown == Failure::Shown::Print && hint) {
    io.ErrOut << fmt::format("Run '{} --help' for usage.\n", cmd->CommandPath());
    io.ErrOut.flush();
  }
  return failure.status;
}

void Show(iostreams::IOStreams& io, const Failure& failure) {
  switch (failure.shown) {
    case Failure::Shown::Print:
      io.ErrOut << "Error: " << strutil::EscapeControls(failure.message, "\n\t") << "\n";
      io.ErrOut.flush();
      break;
    case Failure::Shown::Log:
      LogError(io.Log(), failure.message);
      break;
    case Failure::Shown::LogAndPrint:
      LogError(io.Log(), failure.message);
      io.Out << "Error: " << failure.printed << "\n" << std::flush;
      break;
    case Failure::Shown::Reported:
      break;
  }
}

void LogError(logger::Logger& log, std::string_view message) { log.Error(requestid::FormatError(message)); }

// The streams are set on the top of the tree even when a subcommand is executed. Putting the old
// pointer back afterwards keeps an outer run's streams in place if an action executes another
// command line.
int Command::Execute(const std::vector<std::string>& args, iostreams::IOStreams& io) {
  Command& root = Root();
  iostreams::IOStreams* previous = root.io_;
  root.io_ = &io;
  int status = Executor(*this).run(args);
  root.io_ = previous;
  return status;
}

}  // namespace nimbrel::cli
