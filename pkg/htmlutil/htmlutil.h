#pragma once
// Server error bodies are sometimes whole HTML pages (proxies, gateways, the
// web framework's debug pages). These helpers turn them into readable text.

#include <string>
#include <string_view>

namespace nimbrel::htmlutil {

/// The body as text: converted by ConvertHTMLToText when IsHTMLContent, else as is.
std::string FormatResponseBody(std::string_view body);

/// True for text that starts (after blanks) with "<!doctype html" or "<html",
/// or that holds '<' and '>' and a "<head>", "<body>" or "<title>" tag
/// (letter case ignored).
bool IsHTMLContent(std::string_view content);

/// The text of an HTML page: script and style elements dropped, block tags
/// (div, p, br, h1-h6, li, tr) turned into line breaks, other tags removed,
/// common entities decoded, runs of blanks collapsed, each line trimmed and
/// empty lines dropped. Text without both '<' and '>' comes back unchanged.
std::string ConvertHTMLToText(std::string_view html);

}  // namespace nimbrel::htmlutil
