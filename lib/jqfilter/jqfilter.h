#pragma once
// Filters a JSON document with an expression in jq's language, through libjq,
// and writes the results the way `jq -r` does: a string as its raw text, any
// other value as compact JSON, one result per line.
//
// libjq's messages never reach the process's streams: its error callback
// collects them and they come back as the failure's text. Every jq state is
// torn down on every way out.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::jqfilter {

/// Bounds of one run: an expression can generate without end (`repeat(1)`),
/// so the results and their text are counted as they come.
struct Limits {
  std::size_t maxResults = 1'000'000;
  std::size_t maxBytes = 256u << 20;
};

/// Runs `expression` on the JSON text `document` and returns every result,
/// each followed by "\n". Fails, with nothing to print, when the expression
/// does not compile (libjq's message, which names the problem and where it
/// is), when it raises an error on this document (`error("x")`, `.a` of an
/// array), when it halts with an error (`halt_error`), or when the results
/// pass a bound. Numbers go through libjq's doubles: integers beyond 2^53 lose
/// their last digits, as in jq.
Result<std::string> Filter(std::string_view expression, std::string_view document, const Limits& limits = {});

}  // namespace nimbrel::jqfilter
