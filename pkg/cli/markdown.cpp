// Markdown pages for the commands of a tree, one page per command.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "pkg/cli/internal.h"
#include "pkg/cli/markdown.h"

namespace nimbrel::cli {
namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}


// A subcommand's Use holds only its own part of the line, so the parent's path goes in front.
// `[flags]` is not added twice if Use already contains it.
std::string useLine(const Command& cmd, bool hasFlags) {
  std::string line = cmd.Parent() != nullptr ? cmd.Parent()->CommandPath() + " " + cmd.Use : cmd.Use;
  if (hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

}  // namespace

// Assembles the whole page in a string and writes it once, so the single stream check at the end
// covers all sections.
Result<> GenMarkdown(Command& cmd, std::ostream& out) {
  FlagSet local;
  local.Merge(cmd.Flags());
  local.Merge(cmd.PersistentFlags());
  FlagSet inherited;
  // A name the command defines itself is skipped here, so it is documented under Options only.
  for (Command* c = cmd.Parent(); c != nullptr; c = c->Parent()) inherited.Merge(c->PersistentFlags(), local);

  std::string page = "## " + cmd.CommandPath() + "\n\n";
  page += cmd.Short + "\n\n";
  std::string synopsis = trimRight(cmd.Long.empty() ? cmd.Short : cmd.Long);
  page += "### Synopsis\n\n";
  if (!synopsis.empty()) page += synopsis + "\n\n";
  if (cmd.Run) page += fmt::format("```\n{}\n```\n\n", useLine(cmd, local.HasVisible() || inherited.HasVisible()));
  if (!cmd.Example.empty()) page += fmt::format("### Examples\n\n```\n{}\n```\n\n", trimRight(cmd.Example));
  // The closing fence follows the flag text directly, so that text has to end in a newline of its
  // own. The example above is trimmed and gets its newline from the format.
  if (local.HasVisible()) page += fmt::format("### Options\n\n```\n{}```\n\n", local.Usages());
  if (inherited.HasVisible()) {
    page += fmt::format("### Options inherited from parent commands\n\n```\n{}```\n\n", inherited.Usages());
  }

  std::vector<Command*> related;
  for (Command* sub : cmd.Commands()) {
    // The same choice as in the manual pages: unavailable commands and `help` are not referred to.
    if (sub->IsAvailable() && sub->Name() != "help") related.push_back(sub);
  }
  if (cmd.Parent() != nullptr || !related.empty()) {
    page += "### SEE ALSO\n\n";
    if (Command* parent = cmd.Parent()) page += fmt::format("* [{}]()\t - {}\n", parent->CommandPath(), parent->Short);
    for (Command* sub : related) page += fmt::format("* [{}]()\t - {}\n", sub->CommandPath(), sub->Short);
    page += "\n";
  }
  // The date comes from GenerationDay, so with SOURCE_DATE_EPOCH fixed, repeated runs over the
  // same tree give the same footer.
  page += fmt::format("{} {} docs generator on {:%d-%b-%Y}\n", kMarkdownFooter, cmd.Root().Name(), GenerationDay());

  out << page;
  if (!out) return Fail("writing the documentation failed");
  return {};
}

}  // namespace nimbrel::cli
