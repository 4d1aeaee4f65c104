#pragma once
// Indented JSON whose size stays in proportion to the value: indentation
// multiplies deep documents (a few megabytes nested a hundred levels become
// hundreds), so the printer stops at a bound instead.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"

namespace nimbrel::jsontext {

/// How much larger than its compact form an indented document may grow
/// before Indent refuses it. Ordinary documents grow by less than three
/// times; only deep nesting with many values inside makes indentation
/// multiply the size.
inline constexpr std::size_t kIndentGrowth = 8;

/// The value as indented JSON, exactly as the library writes it with a
/// two-space indent (invalid UTF-8 replaced by U+FFFD), or a failure once the
/// text would pass `maxBytes`; with `maxBytes` 0 the bound is kIndentGrowth
/// times the compact form's size, plus 64 KiB. The text is never built past
/// the bound.
Result<std::string> Indent(const nlohmann::json& value, std::size_t maxBytes = 0);

}  // namespace nimbrel::jsontext
