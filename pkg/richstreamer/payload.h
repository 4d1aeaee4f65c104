#pragma once
// Structured status lines inside the stream. A payload line carries, between
// <sky-payload>"..."</sky-payload>, a message wrapped in rich tags
// (<rich_init>, <rich_update>, <rich_start>, <rich_exit>) and square-bracket
// markup ("[bold cyan]Syncing[/]").

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::richstreamer {

/// What a payload asks to show.
enum class RichKind { None, Init, Update, Start };

struct RichContent {
  RichKind kind = RichKind::None;
  std::string message;
};

/// Whether the line contains "<sky-payload>".
bool simpleContainsRichPayload(std::string_view line);

/// The payload between the quotes of the first <sky-payload>"..."</sky-payload>;
/// nullopt when the line holds none.
std::optional<std::string> simpleParseRichPayload(std::string_view line);

/// The kind and message of a payload (rich tags removed, the first markup span
/// preferred, else the trimmed text, else the kind's default message).
RichContent simpleParseRichContent(std::string_view payload);

struct ParsedPayload {
  std::string kindName;  ///< "rich_init", "rich_update" or "rich_start"
  std::string message;
};

/// A payload line to the kind name that picks its symbol and its message;
/// nullopt when there is nothing to show.
std::optional<ParsedPayload> parseRichPayloadASCII(std::string_view line);

/// The symbol of a kind name: init "|", update "+", start ">", exit "-".
std::string_view richTagSymbol(std::string_view kindName);

/// Whether a symbol belongs to a progress line ("|", "+" or ">").
bool isProgressChar(std::string_view symbol);

}  // namespace nimbrel::richstreamer
