// Help text and the framework's own commands: `help` and `completion`.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/cli/cli.h"
#include "pkg/cli/internal.h"

namespace nimbrel::cli {
namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// Looks one level down only and compares the whole name exactly, so an abbreviation or a different
// case finds nothing. The pointer is borrowed from the tree, and nullptr means no match.
Command* subcommandNamed(Command& cmd, std::string_view name) {
  for (Command* sub : cmd.Commands()) {
    if (sub->Name() == name) return sub;
  }
  return nullptr;
}

std::unique_ptr<Command> newHelpCmd(const std::string& program) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "help [command]";
  cmd->Short = "Help about any command";
  cmd->Long = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      program);
  // Walks down from the root one word per level: `help job download` goes root, then job, then
  // download. With no words the target stays the root, so plain `help` prints the root's text.
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Result<> {
    Command* target = &c.Root();
    for (const auto& word : args) {
      Command* next = subcommandNamed(*target, word);
      if (next == nullptr) {
        // The error names the command reached so far, not the root. For `help job nope` it quotes
        // `nope` and the path of job, and the suggestions come from job's own subcommands.
        return Fail(fmt::format("unknown help topic {} for {}{}", Quote(word), Quote(target->CommandPath()),
                                Suggestions(*target, word)));
      }
      target = next;
    }
    c.IO().Out << target->HelpText();
    return {};
  };
  return cmd;
}

// The shell name serves three times: as the command's name, in its help text, and as the key
// handed to CompletionScript. A new shell therefore needs support there as well as an entry in
// newCompletionCmd.
std::unique_ptr<Command> newCompletionShellCmd(std::string shell, std::string howTo) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = shell;
  cmd->Short = "Generate the autocompletion script for " + shell;
  cmd->Long = fmt::format("Generate the autocompletion script for {} and print it on standard output.\n\n{}",
                          shell, howTo);
  cmd->Args = NoArgs();
  // The shell name is captured by copy because the action runs long after this function's
  // parameter is gone. The script is made from the root at run time, so it isn't fixed when the
  // command is built.
  cmd->Run = [shell](Command& c, const std::vector<std::string>&) -> Result<> {
    auto script = c.Root().CompletionScript(shell);
    if (!script) return Fail(script.error());
    c.IO().Out << *script;
    return {};
  };
  return cmd;
}

// Sets no Run, so this command only groups the shells below it. Having subcommands also keeps
// isHelpTopic from taking it for a plain help topic.
std::unique_ptr<Command> newCompletionCmd(const std::string& program) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "completion";
  cmd->Short = "Generate the autocompletion script for the specified shell";
  cmd->Long = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.",
      program);
  cmd->AddCommand(newCompletionShellCmd(
      "bash", fmt::format("To load completions in your current shell session:\n\n"
                          "\tsource <({0} completion bash)\n\n"
                          "To load completions for every new session, run once:\n\n"
                          "\t{0} completion bash > ~/.local/share/bash-completion/completions/{0}\n",
                          program)));
  // The doubled braces are fmt's escape for literal ones: the user sees ${fpath[1]}, while {0}
  // becomes the program name.
  cmd->AddCommand(newCompletionShellCmd(
      "zsh", fmt::format("To load completions for every new session, put the script in a directory\n"
                         "of your $fpath and start a new shell:\n\n"
                         "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
                         "Completion must be enabled (autoload -U compinit; compinit).\n",
                         program)));
  cmd->AddCommand(newCompletionShellCmd(
      "fish", fmt::format("To load completions in your current shell session:\n\n"
                          "\t{0} completion fish | source\n\n"
                          "To load completions for every new session, run once:\n\n"
                          "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n",
                          program)));
  return cmd;
}

}  // namespace

// Tests what the root holds at the time of the call, so the program's own commands have to be
// added first; a `help` added later would stand beside this one.
void AddDefaultCommands(Command& root) {
  std::string program = root.Name();
  if (subcommandNamed(root, "help") == nullptr) root.AddCommand(newHelpCmd(program));
  if (subcommandNamed(root, "completion") == nullptr) {
    root.AddCommand(newCompletionCmd(program));
  }
}

namespace {

// A help topic: text that `help <topic>` shows, with neither an action nor
// subcommands (such as `help exit-codes`).
bool isHelpTopic(const Command& cmd) { return !cmd.Hidden && !cmd.Run && cmd.Commands().empty(); }

// A titled list of commands, one a line: the label padded to the longest
// (at least `minWidth`), then the command's one-line description.
std::string commandList(std::string_view title, const std::vector<Command*>& commands, std::size_t minWidth,
                        std::string (*label)(const Command&)) {
  // The first pass finds the column width, which is then at least as long as each label, so the
  // unsigned subtraction below can't wrap. With a width of 11, `help` gets 11 - 4 + 1 = 8 spaces,
  // and the longest possible label still gets one.
  std::size_t width = minWidth;
  for (Command* c : commands) width = std::max(width, label(*c).size());
  std::string out = fmt::format("\n\n{}:", title);
  for (Command* c : commands) {
    std::string name = label(*c);
    out += "\n  " + name + std::string(width - name.size() + 1, ' ') + c->Short;
  }
  return out;
}

}  // namespace

// Builds the text section by section. Each optional section brings its own leading blank line and
// has its trailing blanks trimmed, so a missing section leaves no gap and the text ends in a
// single newline.
std::string Command::HelpText() {
  std::string out;
  std::string top = trimRight(Long.empty() ? Short : Long);
  // A topic below a parent shows its text alone, without usage or flags. A root with no action and
  // no subcommands passes the first test too, so the parent check is what still gives it a usage
  // line.
  if (isHelpTopic(*this) && parent_ != nullptr) return top + "\n";
  if (!top.empty()) out += top + "\n\n";

  // Two separate lists, because a topic has no action to run and is shown under its own heading
  // near the end.
  std::vector<Command*> available;
  std::vector<Command*> topics;
  for (Command* sub : Commands()) {
    if (sub->IsAvailable()) available.push_back(sub);
    if (isHelpTopic(*sub)) topics.push_back(sub);
  }
  FlagSet local;
  local.Merge(flags_);
  local.Merge(persistentFlags_);
  FlagSet inherited;  // ancestors' persistent flags not hidden by a local one of that name
  // Climbs from the parent to the root. Passing `local` leaves out names this command defines
  // itself, so a redefined flag appears under Flags and not again under Global Flags.
  for (Command* c = parent_; c != nullptr; c = c->parent_) inherited.Merge(c->persistentFlags_, local);

  out += "Usage:";
  // A command that both runs and has subcommands gets two usage lines, this one and the
  // `[command]` one. One with neither still gets this line, so Usage is not left empty.
  if (Run || available.empty()) {
    std::string useLine = parent_ != nullptr ? parent_->CommandPath() + " " + Use : Use;
    // The marker is added only when some flag would be listed and the author's Use doesn't already
    // place it. A Use of `download <id>` below `nimbrel job` becomes `nimbrel job download <id>
    // [flags]`.
    if ((local.HasVisible() || inherited.HasVisible()) && useLine.find("[flags]") == std::string::npos) {
      useLine += " [flags]";
    }
    out += "\n  " + useLine;
  }
  if (!available.empty()) out += "\n  " + CommandPath() + " [command]";

  if (!Example.empty()) out += "\n\nExamples:\n" + trimRight(Example);

  if (!available.empty())
    out += commandList("Available Commands", available, 11, [](const Command& c) { return c.Name(); });
  if (local.HasVisible()) out += "\n\nFlags:\n" + trimRight(local.Usages());
  if (inherited.HasVisible()) out += "\n\nGlobal Flags:\n" + trimRight(inherited.Usages());
  // Topics are labelled with their full path rather than the bare name, and with no minimum width
  // the column is just as wide as the longest path.
  if (!topics.empty())
    out += commandList("Additional help topics", topics, 0, [](const Command& c) { return c.CommandPath(); });
  if (!available.empty()) {
    out +=
        fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  }
  out += "\n";
  return out;
}

}  // namespace nimbrel::cli
