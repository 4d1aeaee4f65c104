#pragma once
// Asks the user for a list of named text fields, one after another, each in a
// one-line editor on the terminal (or on a plain prompt when standard input or
// output is not a terminal), and returns the answers by key.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/tui/lineeditor.h"
#include "pkg/tui/terminal.h"

namespace nimbrel::input {

/// One question.
struct Field {
  /// Key of the answer in the result.
  std::string Key{};
  /// Question text, e.g. "Enter your email".
  std::string Prompt{};
  /// Answer used for an empty submission; empty: no default.
  std::string Default{};
  /// Decides whether an answer is accepted; unset accepts everything.
  std::function<bool(const std::string&)> Validator{};
  /// Correction shown (after "Invalid input. ") when the validator rejects an answer.
  std::string ErrorPrompt{};
  /// Guidance line printed before the question; empty: none.
  std::string PreMessage{};
};

/// Answers by field key. A field that ended without an answer has no entry.
using Answers = std::map<std::string, std::string>;

/// Runs one editor until it ends; fails when it cannot run (no terminal).
using EditorRunner = std::function<Result<tui::EditResult>(tui::LineEditor&, const tui::SubmitHook&)>;

/// Asks every field in order on `io`. When the user cancels (Esc or Ctrl+C)
/// it prints "Operation cancelled." after an empty line and returns nullopt,
/// discarding the answers; the command then ends with ExitWith(1). `runner` replaces the terminal editor (tests drive it with keys);
/// unset runs tui::RunLineEditor on `io`.
std::optional<Answers> AskFields(iostreams::IOStreams& io, const std::vector<Field>& fields,
                                 const EditorRunner& runner = {});

/// What an Enter on `text` answers: a single space means an explicitly empty
/// answer; otherwise the text trimmed, or the default when that is empty.
std::string ResolveAnswer(std::string_view text, const Field& field);

/// The prompt as the summary line shows it: "Enter the ", then "Enter your ",
/// then "Enter " removed from the front (each once, in that order), first
/// letter upper-cased: "Enter your email" gives "Email".
std::string SummaryPrompt(std::string_view prompt);

}  // namespace nimbrel::input
