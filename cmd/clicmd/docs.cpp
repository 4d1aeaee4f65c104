// cli docs (hidden): Markdown documentation of the whole command tree on
// standard output, one section per command, each ending with a rule.
// docs/commands.md is this output, checked in.

#include <re2/re2.h>

#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "cmd/clicmd/clicmd.h"
#include "pkg/cli/markdown.h"

namespace nimbrel::clicmd {

std::string removeSeeAlsoSection(std::string_view markdown) {
  // From each "### SEE ALSO" to the end of the next footer line: the links
  // point at per-command pages that this single document does not have, and
  // the footer's date would make every generation differ.
  static const RE2 kSeeAlso(fmt::format(R"((?s)### SEE ALSO.*?{}[^\n]*\n?)", RE2::QuoteMeta(cli::kMarkdownFooter)));
  std::string text(markdown);
  RE2::GlobalReplace(&text, kSeeAlso, "");
  return text;
}

Result<> generateSubcommandDocs(cli::Command& cmd, std::ostream& out, const std::string& prefix) {
  for (cli::Command* sub : cmd.Commands()) {
    if (sub->Name() == "help") continue;
    out << fmt::format("## {}{}\n\n", prefix, sub->Name());
    std::ostringstream page;
    if (auto r = cli::GenMarkdown(*sub, page); !r) return r;
    // The page's own first line is its heading, replaced by the one above.
    std::string body = removeSeeAlsoSection(page.str());
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= body.size();) {
      std::size_t nl = body.find('\n', start);
      if (nl == std::string::npos) nl = body.size();
      lines.emplace_back(std::string_view(body).substr(start, nl - start));
      start = nl + 1;
    }
    if (lines.size() > 1) {
      for (std::size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) out << '\n';
        out << lines[i];
      }
      out << '\n';
    }
    out << "\n---\n\n";
    if (!out) return Fail("writing the documentation failed");
    if (auto r = generateSubcommandDocs(*sub, out, prefix + sub->Name() + " "); !r) return r;
  }
  return {};
}

Result<> generateComprehensiveDocs(cli::Command& root, std::ostream& out) {
  std::ostringstream page;
  if (auto r = cli::GenMarkdown(root, page); !r) return r;
  out << removeSeeAlsoSection(page.str()) << "\n---\n\n";
  if (!out) return Fail("writing the documentation failed");
  return generateSubcommandDocs(root, out, "");
}

std::unique_ptr<cli::Command> newDocsCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "docs";
  cmd->Short = "Generate documentation for all commands in Markdown format";
  cmd->Long = "Generate comprehensive documentation for all commands and subcommands in Markdown format";
  cmd->Hidden = true;
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) -> Outcome {
    c.IO().Log().Debug("Running cli docs command");
    if (auto r = generateComprehensiveDocs(c.Root(), c.IO().Out); !r) return Fail(r.error());
    c.IO().Out.flush();
    if (!c.IO().Out) return Fail("writing the documentation failed");
    return {};
  };
  return cmd;
}

}  // namespace nimbrel::clicmd
