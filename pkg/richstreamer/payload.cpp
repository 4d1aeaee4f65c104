#include "pkg/richstreamer/payload.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/richstreamer/text.h"

namespace nimbrel::richstreamer {
namespace {

// The payload and markup readers below are plain scans: they run on every
// status line of a job log, where one regular expression search costs more
// than the rest of the line's rendering. Each gives what the pattern in its
// comment gives (lines never hold a line feed; a text that does goes to the
// pattern itself, whose "." stops there).

bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The length of a </?rich_\w+> tag at the start of `text`, else 0.
std::size_t richTagAt(std::string_view text) {
  std::size_t i = 0;
  if (text.empty() || text[0] != '<') return 0;
  ++i;
  if (i < text.size() && text[i] == '/') ++i;
  if (text.substr(i, 5) != "rich_") return 0;
  i += 5;
  std::size_t word = i;
  while (i < text.size() && isWordChar(text[i])) ++i;
  if (i == word || i == text.size() || text[i] != '>') return 0;
  return i + 1;
}

// Every </?rich_\w+> tag removed.
std::string withoutRichTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '<') {
      if (std::size_t n = richTagAt(text.substr(i)); n != 0) {
        i += n;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// \[bold cyan\](.*?)\[/\]
std::optional<std::string> boldCyanSpan(std::string_view text) {
  std::size_t open = text.find("[bold cyan]");
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t from = open + 11;
  std::size_t close = text.find("[/]", from);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, close - from));
}

// \[([^\]]+)\](.*?)\[/\]: the message of the first markup span.
std::optional<std::string> anyMarkupSpan(std::string_view text) {
  for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    std::size_t end = text.find(']', open + 1);
    if (end == std::string_view::npos) return std::nullopt;  // no later "[" closes either
    if (end == open + 1) continue;                           // "[]" names no markup
    std::size_t close = text.find("[/]", end + 1);
    if (close == std::string_view::npos) return std::nullopt;  // nor does a later span end
    return std::string(text.substr(end + 1, close - end - 1));
  }
  return std::nullopt;
}

const RE2& boldCyanPattern() {
  static const RE2 re(R"(\[bold cyan\](.*?)\[/\])");
  return re;
}
const RE2& anyMarkupPattern() {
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

// <sky-payload>"([^"]*)"</sky-payload>
std::optional<std::string> simpleParseRichPayload(std::string_view line) {
  constexpr std::string_view kOpen = "<sky-payload>\"", kClose = "\"</sky-payload>";
  for (std::size_t open = line.find(kOpen); open != std::string_view::npos; open = line.find(kOpen, open + 1)) {
    std::size_t from = open + kOpen.size();
    // The payload cannot hold a quote, so only the first one after it can close it.
    std::size_t quote = line.find('"', from);
    if (quote == std::string_view::npos) return std::nullopt;
    if (line.substr(quote, kClose.size()) == kClose) return std::string(line.substr(from, quote - from));
  }
  return std::nullopt;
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
  std::string text = withoutRichTags(payload);
  if (text.find('\n') != std::string::npos) {
    std::string markup;
    if (RE2::PartialMatch(text, boldCyanPattern(), &content.message)) return content;
    if (RE2::PartialMatch(text, anyMarkupPattern(), &markup, &content.message)) return content;
  } else {
    if (auto m = boldCyanSpan(text)) {
      content.message = std::move(*m);
      return content;
    }
    if (auto m = anyMarkupSpan(text)) {
      content.message = std::move(*m);
      return content;
    }
  }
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
