#include "pkg/richstreamer/payload.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "pkg/richstreamer/text.h"

namespace nimbrel::richstreamer {
namespace {

const RE2& payloadPattern() {
  static const RE2 re(R"re(<sky-payload>"([^"]*)"</sky-payload>)re");
  return re;
}
const RE2& richTagPattern() {
  static const RE2 re(R"(</?rich_\w+>)");
  return re;
}
const RE2& boldCyanSpan() {
  static const RE2 re(R"(\[bold cyan\](.*?)\[/\])");
  return re;
}
const RE2& anyMarkupSpan() {
  static const RE2 re(R"(\[([^\]]+)\](.*?)\[/\])");
  return re;
}

// richTagMapping: kind name to symbol.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRichTagMapping = {{
    {"rich_init", "|"},
    {"rich_update", "+"},
    {"rich_start", ">"},
    {"rich_exit", "-"},
}};

// progressChars
constexpr std::array<std::string_view, 3> kProgressChars = {"|", "+", ">"};

}  // namespace

bool simpleContainsRichPayload(std::string_view line) {
  return line.find("<sky-payload>") != std::string_view::npos;
}

std::optional<std::string> simpleParseRichPayload(std::string_view line) {
  std::string payload;
  if (!RE2::PartialMatch(line, payloadPattern(), &payload)) return std::nullopt;
  return payload;
}

RichContent simpleParseRichContent(std::string_view payload) {
  RichContent content;
  if (payload.find("<rich_init>") != std::string_view::npos) {
    content.kind = RichKind::Init;
  } else if (payload.find("<rich_update>") != std::string_view::npos) {
    content.kind = RichKind::Update;
  } else if (payload.find("<rich_start>") != std::string_view::npos) {
    content.kind = RichKind::Start;
  } else {
    return content;  // nothing to show (for example a lone <rich_exit>)
  }
  std::string text(payload);
  RE2::GlobalReplace(&text, richTagPattern(), "");
  std::string markup;
  if (RE2::PartialMatch(text, boldCyanSpan(), &content.message)) return content;
  if (RE2::PartialMatch(text, anyMarkupSpan(), &markup, &content.message)) return content;
  content.message = std::string(TrimSpace(text));
  if (content.message.empty()) {
    content.message = content.kind == RichKind::Init     ? "Initializing"
                      : content.kind == RichKind::Update ? "Updating"
                                                         : "Starting";
  }
  return content;
}

std::optional<ParsedPayload> parseRichPayloadASCII(std::string_view line) {
  auto payload = simpleParseRichPayload(line);
  if (!payload) return std::nullopt;
  RichContent content = simpleParseRichContent(*payload);
  if (content.kind == RichKind::None || content.message.empty()) return std::nullopt;
  ParsedPayload parsed;
  // The symbol follows the tag words anywhere on the line, not only the payload's kind.
  if (line.find("rich_init") != std::string_view::npos) {
    parsed.kindName = "rich_init";
  } else if (line.find("rich_update") != std::string_view::npos) {
    parsed.kindName = "rich_update";
  } else {
    parsed.kindName = "rich_start";
  }
  parsed.message = std::move(content.message);
  return parsed;
}

std::string_view richTagSymbol(std::string_view kindName) {
  for (const auto& [name, symbol] : kRichTagMapping)
    if (name == kindName) return symbol;
  return {};
}

bool isProgressChar(std::string_view symbol) {
  for (auto c : kProgressChars)
    if (c == symbol) return true;
  return false;
}

}  // namespace nimbrel::richstreamer
