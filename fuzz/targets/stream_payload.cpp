// Status payloads inside the job stream (<sky-payload>"..."</sky-payload>
// with rich tags and markup). The readers are hand-written scans; on valid
// UTF-8 they must give exactly what the regular expressions they stand for
// give, which this target checks against RE2 on every input.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/richstreamer/payload.h"
#include "pkg/richstreamer/text.h"
#include "lib/utf8/utf8.h"

namespace rs = nimbrel::richstreamer;

namespace {

std::optional<std::string> referencePayload(std::string_view line) {
  static const RE2 re(R"re(<sky-payload>"([^"]*)"</sky-payload>)re");
  std::string payload;
  if (!RE2::PartialMatch(line, re, &payload)) return std::nullopt;
  return payload;
}

// The message the markup readers must find, as the patterns find it.
std::optional<std::string> referenceMessage(std::string_view payload) {
  static const RE2 tags(R"(</?rich_\w+>)"), bold(R"(\[bold cyan\](.*?)\[/\])"),
      any(R"(\[([^\]]+)\](.*?)\[/\])");
  std::string text(payload), message, markup;
  RE2::GlobalReplace(&text, tags, "");
  if (RE2::PartialMatch(text, bold, &message)) return message;
  if (RE2::PartialMatch(text, any, &markup, &message)) return message;
  return std::nullopt;
}

// The whole content as the patterns make it.
rs::RichContent referenceContent(std::string_view payload) {
  rs::RichContent content;
  if (payload.find("<rich_init>") != std::string_view::npos) {
    content.kind = rs::RichKind::Init;
  } else if (payload.find("<rich_update>") != std::string_view::npos) {
    content.kind = rs::RichKind::Update;
  } else if (payload.find("<rich_start>") != std::string_view::npos) {
    content.kind = rs::RichKind::Start;
  } else {
    return content;
  }
  if (auto m = referenceMessage(payload)) {
    content.message = *m;
    return content;
  }
  static const RE2 tags(R"(</?rich_\w+>)");
  std::string text(payload);
  RE2::GlobalReplace(&text, tags, "");
  content.message = std::string(rs::TrimSpace(text));
  if (content.message.empty()) {
    content.message = content.kind == rs::RichKind::Init     ? "Initializing"
                      : content.kind == rs::RichKind::Update ? "Updating"
                                                             : "Starting";
  }
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)rs::simpleContainsRichPayload(line);
  auto payload = rs::simpleParseRichPayload(line);
  if (payload) (void)rs::simpleParseRichContent(*payload);
  rs::RichContent content = rs::simpleParseRichContent(line);
  if (auto parsed = rs::parseRichPayloadASCII(line)) (void)rs::isProgressChar(rs::richTagSymbol(parsed->kindName));

  if (nimbrel::utf8::IsValid(line)) {
    if (payload != referencePayload(line)) std::abort();
    rs::RichContent want = referenceContent(line);
    if (content.kind != want.kind || content.message != want.message) std::abort();
  }
  return 0;
}
