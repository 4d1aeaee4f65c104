#include "pkg/htmlutil/htmlutil.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include "lib/strutil/strutil.h"

namespace nimbrel::htmlutil {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(s, start, pos - start).append(to);
  }
  if (start == 0) return;
  out.append(s, start);
  s = std::move(out);
}

struct Patterns {
  std::vector<std::unique_ptr<RE2>> dropElements;  // script and style, contents included
  std::vector<std::unique_ptr<RE2>> blockTags;     // opening and closing block tags
  RE2 lineBreak{R"((?i)<br\s*/?>)"};
  RE2 anyTag{R"(<[^>]*>)"};
  RE2 blankRun{R"([ \t]+)"};

  Patterns() {
    // Script and style bodies often span lines, so '.' matches line breaks
    // here; otherwise their code would survive as page text.
    for (const char* name : {"script", "style"}) {
      dropElements.push_back(
          std::make_unique<RE2>(std::string("(?is)<") + name + "[^>]*>.*?</" + name + ">"));
    }
    // "<p" followed by anything up to '>' also takes <pre>; a line break is
    // right for those too.
    for (const char* name : {"div", "p", "br", "h1", "h2", "h3", "h4", "h5", "h6", "li", "tr"}) {
      blockTags.push_back(std::make_unique<RE2>(std::string("(?i)<") + name + "[^>]*>"));
      blockTags.push_back(std::make_unique<RE2>(std::string("(?i)</") + name + ">"));
    }
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

std::string FormatResponseBody(std::string_view body) {
  if (IsHTMLContent(body)) return ConvertHTMLToText(body);
  return std::string(body);
}

bool IsHTMLContent(std::string_view content) {
  std::string text = strutil::ToLowerASCII(strutil::TrimSpace(content));
  if (text.starts_with("<!doctype html") || text.starts_with("<html")) return true;
  if (text.find('<') == std::string::npos || text.find('>') == std::string::npos) return false;
  return text.find("<head>") != std::string::npos || text.find("<body>") != std::string::npos ||
         text.find("<title>") != std::string::npos;
}

std::string ConvertHTMLToText(std::string_view html) {
  if (html.empty()) return {};
  if (html.find('<') == std::string_view::npos || html.find('>') == std::string_view::npos)
    return std::string(html);

  const Patterns& p = patterns();
  std::string text(html);
  for (const auto& re : p.dropElements) RE2::GlobalReplace(&text, *re, "");
  for (const auto& re : p.blockTags) RE2::GlobalReplace(&text, *re, "\n");
  RE2::GlobalReplace(&text, p.lineBreak, "\n");
  RE2::GlobalReplace(&text, p.anyTag, "");

  // "&amp;" goes last so that an escaped entity ("&amp;lt;") decodes once, to
  // "&lt;", and not on to "<".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kEntities{{
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&apos;", "'"},
      {"&nbsp;", " "},
      {"&#x27;", "'"},
      {"&#x2F;", "/"},
      {"&#39;", "'"},
      {"&#47;", "/"},
      {"&amp;", "&"},
  }};
  for (const auto& [from, to] : kEntities) replaceAll(text, from, to);

  RE2::GlobalReplace(&text, p.blankRun, " ");
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = strutil::TrimSpace(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace nimbrel::htmlutil
