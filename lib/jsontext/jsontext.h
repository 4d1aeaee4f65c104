#pragma once
// How the client turns untyped JSON values into text wherever it compares or
// prints one, and how it writes JSON request bodies.

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"

namespace nimbrel::jsontext {

/// Deepest nesting of arrays and objects accepted from outside (answers,
/// files). Real documents stay far below it; deeper ones exist only to make
/// readers and printers recurse and indent without end.
inline constexpr int kMaxDepth = 128;

/// Checks the nesting of JSON text before it is parsed, in one pass that
/// knows strings and escapes (the rest of the syntax is the parser's job).
/// Fails with "JSON nested deeper than 128 levels" past kMaxDepth.
Result<> CheckDepth(std::string_view text);

/// Reads one JSON document from outside (an answer's body): the nesting is
/// checked first (CheckDepth), then the text is parsed whole. A syntax error
/// gives its byte position only ("invalid JSON at byte 7"), never the text
/// around it, so a body holding secrets cannot leak through the message.
Result<nlohmann::json> Decode(std::string_view text);
Result<nlohmann::ordered_json> DecodeOrdered(std::string_view text);

/// The default text of a value, except that whole numbers print as integers
/// (an id of 1234567 as 1234567, not 1.234567e+06).
std::string WholeText(const nlohmann::json& value);

/// The default textual form of a JSON value: a string as itself; a number in the
/// shortest form that reads back to the same value, plain below one million and
/// in exponent form from one million upward (400, 1.5, 1e+06, 1.234567e+06);
/// true and false as words; null as "<nil>"; an array as "[a b]"; an object as
/// "map[k:v ...]" with keys in ascending byte order. Values nested deeper than
/// kMaxDepth show as "...".
std::string Text(const nlohmann::json& value);
std::string Text(const nlohmann::ordered_json& value);

/// A number in the same form as Text.
std::string FormatNumber(double value);

/// Compact JSON with <, > and & written as \u003c, \u003e and \u0026 (and the
/// line and paragraph separators escaped), so bodies are safe to embed in HTML;
/// invalid UTF-8 becomes U+FFFD. Members keep the value's order.
std::string Encode(const nlohmann::ordered_json& value);

/// A JSON library error's message without its "[json.exception.*] " prefix.
std::string ErrorText(const std::exception& error);

}  // namespace nimbrel::jsontext
