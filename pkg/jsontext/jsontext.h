#pragma once
// How the client turns untyped JSON values into text wherever it compares or
// prints one, and how it writes JSON request bodies.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::jsontext {

/// The default textual form of a JSON value: a string as itself; a number in the
/// shortest form that reads back to the same value, plain below one million and
/// in exponent form from one million upward (400, 1.5, 1e+06, 1.234567e+06);
/// true and false as words; null as "<nil>"; an array as "[a b]"; an object as
/// "map[k:v ...]" with keys in ascending byte order.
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
