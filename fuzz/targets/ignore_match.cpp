// The ignore file's rules against a path. The first byte says whether the
// path is a directory; the rest is the file's text, then a NUL, then the
// path. Every match must end quickly whatever the rules (a run past the
// per-input time limit below is a finding: stars that backtrack without end),
// and a rule that is the path itself, with nothing special in it, matches it.
//
// libFuzzer flags: -timeout=120 -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/ignore/ignore.h"

namespace ig = nimbrel::ignore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool isDir = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  std::string_view rules = rest.substr(0, nul);
  std::string_view path = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  ig::Matcher m = ig::Matcher::Parse(rules);
  ig::Verdict v = m.MatchWithParents(path, isDir);
  if (v.rule >= static_cast<int>(m.Rules().size())) std::abort();
  (void)m.Match(path, isDir);

  // Each rule's pattern as a glob against the path, and the first line.
  for (const auto& r : m.Rules()) (void)ig::GlobMatch(r.pattern, path);
  std::string_view first = rules.substr(0, rules.find('\n'));
  (void)ig::GlobMatch(first, path);

  // A pattern without wildcards, escapes or classes matches only itself.
  if (!path.empty() && path.find_first_of("*?[\\") == std::string_view::npos && !ig::GlobMatch(path, path))
    std::abort();
  return 0;
}
