// Manual pages for the commands of a tree, in the man(7) macros.
#include "pkg/cli/manpage.h"
#include "pkg/cli/internal.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace nimbrel::cli {
namespace {

// Text safe in a roff line: backslashes doubled as \e, dashes as \-, and a
// line that would start with a control character ('.' or ') guarded by \&.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // The guard is decided before lineStart is updated for this character, so a newline inside the
    // text arms it again for the next one. For example `.x-y` comes out as `\&.x\-y`, where \&
    // prints nothing but stops roff from reading a request.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

// Paragraphs of help text: blank lines become .PP, other lines stay as text.
std::string paragraphs(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool pendingBreak = false;
  // The `<=` lets a text ending in a newline yield one last empty line. Setting pos to size + 1
  // after the final line is what ends the loop.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
    std::string l = trimRight(std::string(line));
    if (l.empty()) {
      // Only remembers the break. A run of blank lines thus gives one .PP, blank lines at the
      // start give none, and those at the end are never written: `a`, two blank lines, `b` becomes
      // `a`, .PP, `b`.
      pendingBreak = !out.empty();
      continue;
    }
    if (pendingBreak) out += ".PP\n";
    pendingBreak = false;
    // Leading spaces are dropped because roff breaks the line at input that starts with a space,
    // which would undo the filling of the paragraph.
    std::size_t lead = l.find_first_not_of(' ');
    out += roff(l.substr(lead == std::string::npos ? 0 : lead)) + "\n";
  }
  return out;
}


// Changes ASCII letters only, so the result doesn't depend on the locale and UTF-8 bytes pass
// through untouched.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Each visible flag becomes a .TP entry: the line after the macro is the tag, and the usage text
// after it is the indented body. The names therefore have to stay on one line.
std::string options(const FlagSet& flags) {
  std::string out;
  for (Flag* f : flags.Sorted()) {
    if (f->Hidden) continue;
    out += ".TP\n";
    std::string names = f->Shorthand != 0 ? fmt::format("\\fB\\-{}\\fP, ", f->Shorthand) : "";
    names += "\\fB\\-\\-" + roff(f->Name) + "\\fP";
    std::string_view type = f->Val->Type();
    // A boolean takes no argument worth showing, so it gets neither type nor default. For other
    // types the defaults that say nothing (empty text, `[]`, `0`) are left out.
    if (type != "bool") {
      names += fmt::format("=\\fI{}\\fP", roff(type));
      if (!f->DefValue.empty() && f->DefValue != "[]" && f->DefValue != "0")
        names += fmt::format(" (default: {})", roff(f->DefValue));
    }
    out += names + "\n" + paragraphs(f->Usage.empty() ? std::string(" ") : f->Usage);
  }
  return out;
}

// Decides both which pages GenManTree writes and which subcommands a page refers to. Keep it
// shared, or pages would point to others that were not generated.
bool listed(Command* c) { return c->IsAvailable() && c->Name() != "help"; }

}  // namespace

std::string ManPageName(const Command& cmd) {
  std::string path = const_cast<Command&>(cmd).CommandPath();
  for (char& c : path)
    if (c == ' ') c = '-';
  return path;
}

Result<> GenManPage(Command& cmd, std::ostream& out, const ManHeader& header) {
  FlagSet local;
  local.Merge(cmd.Flags());
  local.Merge(cmd.PersistentFlags());
  FlagSet inherited;
  // Collects what the ancestors pass down, leaving out names the command defines itself, so no
  // flag stands in both option sections.
  for (Command* c = cmd.Parent(); c != nullptr; c = c->Parent()) inherited.Merge(c->PersistentFlags(), local);

  const std::string name = ManPageName(cmd);
  // An explicit date in the header wins, and GenerationDay is asked only when it is empty. The
  // fields sit inside quotes because .TH splits its arguments at spaces.
  std::string page =
      fmt::format(".TH \"{}\" \"1\" \"{}\" \"{}\" \"{}\"\n", roff(upper(name)),
                  header.date.empty() ? fmt::format("{:%Y-%m-%d}", GenerationDay()) : header.date,
                  roff(header.source), roff(header.manual));
  // Turns hyphenation off and aligns text to the left, so long command and flag names are not
  // split or spread apart.
  page += ".nh\n.ad l\n";
  page += ".SH NAME\n" + roff(name) + " \\- " + roff(cmd.Short.empty() ? cmd.Name() : cmd.Short) + "\n";

  std::string use = cmd.Parent() != nullptr ? cmd.Parent()->CommandPath() + " " + cmd.Use : cmd.Use;
  page += ".SH SYNOPSIS\n";
  // A runnable command shows its own usage line. One that only groups others shows a placeholder
  // for the subcommand instead.
  if (cmd.Run) {
    if ((local.HasVisible() || inherited.HasVisible()) && use.find("[flags]") == std::string::npos)
      use += " [flags]";
    page += "\\fB" + roff(use) + "\\fP\n";
  } else {
    page += "\\fB" + roff(cmd.CommandPath()) + " \\fIcommand\\fP [flags]\n";
  }
  page += ".SH DESCRIPTION\n" + paragraphs(cmd.Long.empty() ? cmd.Short : cmd.Long);

  std::vector<Command*> subs;
  for (Command* sub : cmd.Commands())
    if (listed(sub)) subs.push_back(sub);
  if (!subs.empty()) {
    page += ".SH COMMANDS\n";
    for (Command* sub : subs) {
      page += fmt::format(".TP\n\\fB{}\\fP\n{}\n", roff(sub->Name()), roff(sub->Short));
      page += fmt::format("See \\fB{}\\fP(1).\n", roff(ManPageName(*sub)));
    }
  }
  if (local.HasVisible()) page += ".SH OPTIONS\n" + options(local);
  if (inherited.HasVisible()) page += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + options(inherited);
  // .nf and .fi switch line filling off and on again around the example, which keeps its line
  // breaks, and .RS and .RE indent it.
  if (!cmd.Example.empty())
    page += ".SH EXAMPLES\n.PP\n.RS\n.nf\n" + roff(trimRight(cmd.Example)) + "\n.fi\n.RE\n";

  // The parent comes first, then the same subcommands as under COMMANDS. Each entry but the last
  // is followed by a comma.
  std::vector<std::string> related;
  if (cmd.Parent() != nullptr) related.push_back(ManPageName(*cmd.Parent()));
  for (Command* sub : subs) related.push_back(ManPageName(*sub));
  if (!related.empty()) {
    page += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < related.size(); ++i)
      page += fmt::format("\\fB{}\\fP(1){}\n", roff(related[i]), i + 1 < related.size() ? "," : "");
  }
  // The page is complete in memory before it is written, so one check of the stream covers it. A
  // buffered stream may still hold the text at this point.
  out << page;
  if (!out) return Fail("writing the manual page failed");
  return {};
}

// Writes the command's own page first and then descends, stopping at the first failure; pages
// already written stay. The directory has to exist, and `cmd` itself is written without the listed
// test, which applies only to what lies below it.
Result<> GenManTree(Command& cmd, const std::filesystem::path& dir, const ManHeader& header) {
  std::filesystem::path file = dir / (ManPageName(cmd) + ".1");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(fmt::format("cannot write {}", file.string()));
  if (auto r = GenManPage(cmd, out, header); !r) return Fail(fmt::format("{}: {}", file.string(), r.error()));
  // Closing flushes the buffer, so an error such as a full disk may show only here. Without the
  // check after it, a truncated page would count as written.
  out.close();
  if (!out) return Fail(fmt::format("writing {} failed", file.string()));
  for (Command* sub : cmd.Commands()) {
    if (!listed(sub)) continue;
    if (auto r = GenManTree(*sub, dir, header); !r) return r;
  }
  return {};
}

}  // namespace nimbrel::cli
