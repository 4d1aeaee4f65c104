#include "pkg/input/input.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>

#include "pkg/tui/utf8.h"
#include "pkg/validation/validation.h"

namespace nimbrel::input {
namespace {

// Asks one field on a plain line prompt: the whole line, trimmed, so that an
// answer with blanks inside (a full name) survives.
std::string askPlain(iostreams::IOStreams& io, const Field& field) {
  io.Out << field.Prompt << ": " << std::flush;
  std::string line;
  bool read = static_cast<bool>(std::getline(io.In, line));
  if (!read) line.clear();  // end of input: default or empty
  // No terminal echoed the answer and its line end: end the prompt's line.
  if (!read || !io.InTTY) io.Out << "\n" << std::flush;
  std::string answer(validation::TrimSpace(line));
  if (answer.empty()) answer = field.Default;
  return answer;
}

}  // namespace

std::string ResolveAnswer(std::string_view text, const Field& field) {
  if (text == " ") return "";
  std::string answer(validation::TrimSpace(text));
  if (answer.empty() && !field.Default.empty()) answer = field.Default;
  return answer;
}

std::string SummaryPrompt(std::string_view prompt) {
  for (std::string_view lead : {"Enter the ", "Enter your ", "Enter "}) {
    if (prompt.starts_with(lead)) prompt.remove_prefix(lead.size());
  }
  std::string shown(prompt);
  if (!shown.empty()) shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
  return shown;
}

std::optional<Answers> AskFields(iostreams::IOStreams& io, const std::vector<Field>& fields,
                                 const EditorRunner& runner) {
  Answers answers;
  for (const Field& field : fields) {
    if (!field.PreMessage.empty()) io.Out << field.PreMessage << "\n";
    tui::LineEditorOptions options;
    options.prompt = "> ";
    options.charLimit = 256;
    if (!field.Default.empty()) {
      io.Out << fmt::format("{} (press ENTER for default)\n", field.Prompt);
      options.placeholder = field.Default;
    } else {
      options.placeholder = field.Prompt;
    }
    const std::string correction = fmt::format("Invalid input. {}", field.ErrorPrompt);
    // Typed text scrolls in an 80-column window; the window is wider only when
    // the placeholder or the correction text needs it, so that a correction is
    // never cut short (the terminal's own width still bounds it).
    options.width = std::max({80, tui::DisplayWidth(std::string_view(options.placeholder)),
                              field.Validator ? tui::DisplayWidth(std::string_view(correction)) : 0});
    io.Out << std::flush;
    tui::LineEditor editor(options);

    std::optional<std::string> accepted;
    tui::SubmitHook onSubmit = [&](tui::LineEditor& ed) {
      std::string answer = ResolveAnswer(ed.Text(), field);
      if (field.Validator && !field.Validator(answer)) {
        ed.Clear();
        ed.SetPlaceholder(correction);
        return false;
      }
      accepted = std::move(answer);
      return true;
    };

    auto result = runner ? runner(editor, onSubmit) : tui::RunLineEditor(io, editor, onSubmit);
    if (!result) {
      answers[field.Key] = askPlain(io, field);
      continue;
    }
    if (result->outcome == tui::EditOutcome::Cancelled) {
      io.Out << "\nOperation cancelled.\n" << std::flush;
      return std::nullopt;
    }
    if (!accepted) continue;
    answers[field.Key] = *accepted;
    // The editor left its line on screen with the cursor below it: replace
    // that line with "Display prompt: answer".
    io.Out << fmt::format("\x1b[1A\x1b[K{}: {}\n", SummaryPrompt(field.Prompt), *accepted) << std::flush;
  }
  return answers;
}

}  // namespace nimbrel::input
