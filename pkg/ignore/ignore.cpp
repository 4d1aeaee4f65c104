#include "pkg/ignore/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace nimbrel::ignore {
namespace {

constexpr std::size_t kMaxFileBytes = 4 << 20;

enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

bool classMatches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

bool knownClass(std::string_view name) {
  for (std::string_view k :
       {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper", "xdigit"})
    if (name == k) return true;
  return false;
}

// Glob matching with path semantics: "*", "?" and classes never match "/";
// "**" bounded by slashes (or the ends) matches across directories. The
// abort results cut the backtracking short where no later start can match.
Wild wild(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0;
  for (; pi < p.size(); ++pi, ++ti) {
    unsigned char pc = static_cast<unsigned char>(p[pi]);
    if (ti >= t.size() && pc != '*') return Wild::AbortAll;
    unsigned char tc = ti < t.size() ? static_cast<unsigned char>(t[ti]) : 0;
    switch (pc) {
      case '\\':
        // An escaped character is literal; a trailing backslash matches nothing.
        if (++pi >= p.size()) return Wild::NoMatch;
        if (tc != static_cast<unsigned char>(p[pi])) return Wild::NoMatch;
        continue;
      case '?':
        if (tc == '/') return Wild::NoMatch;
        continue;
      case '*': {
        bool matchSlash = false;
        if (pi + 1 < p.size() && p[pi + 1] == '*') {
          std::size_t start = pi;
          while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
          const bool boundedBefore = start == 0 || p[start - 1] == '/';
          const std::size_t after = pi + 1;
          const bool boundedAfter = after == p.size() || p[after] == '/' ||
                                    (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/');
          if (boundedBefore && boundedAfter) {
            // "**/" may also stand for no directory at all.
            if (after < p.size() && p[after] == '/' && wild(p.substr(after + 1), t.substr(ti)) == Wild::Match)
              return Wild::Match;
            matchSlash = true;
          }
        }
        std::string_view rest = p.substr(pi + 1);
        std::string_view text = t.substr(ti);
        if (rest.empty()) {
          // A trailing "**" matches everything; a trailing "*" no further "/".
          if (!matchSlash && text.find('/') != std::string_view::npos) return Wild::NoMatch;
          return Wild::Match;
        }
        if (!matchSlash && rest.front() == '/') {
          // One "*" before a slash: the rest of this path component.
          std::size_t slash = text.find('/');
          if (slash == std::string_view::npos) return Wild::NoMatch;
          pi += 1;  // both slashes are passed over by the loop
          ti += slash;
          continue;
        }
        for (std::size_t k = 0; k < text.size(); ++k) {
          Wild m = wild(rest, text.substr(k));
          if (m != Wild::NoMatch) {
            if (!matchSlash || m != Wild::AbortToStarStar) return m;
          } else if (!matchSlash && text[k] == '/') {
            return Wild::AbortToStarStar;
          }
        }
        return Wild::AbortAll;
      }
      case '[': {
        if (++pi >= p.size()) return Wild::AbortAll;
        bool negated = false;
        if (p[pi] == '!' || p[pi] == '^') {
          negated = true;
          if (++pi >= p.size()) return Wild::AbortAll;
        }
        bool matched = false;
        unsigned char prev = 0;
        bool first = true;
        for (;; ++pi) {
          if (pi >= p.size()) return Wild::AbortAll;
          unsigned char c = static_cast<unsigned char>(p[pi]);
          if (c == ']' && !first) break;
          first = false;
          if (c == '\\') {
            if (++pi >= p.size()) return Wild::AbortAll;
            c = static_cast<unsigned char>(p[pi]);
            if (tc == c) matched = true;
          } else if (c == '-' && prev != 0 && pi + 1 < p.size() && p[pi + 1] != ']') {
            unsigned char hi = static_cast<unsigned char>(p[++pi]);
            if (hi == '\\') {
              if (++pi >= p.size()) return Wild::AbortAll;
              hi = static_cast<unsigned char>(p[pi]);
            }
            if (tc >= prev && tc <= hi) matched = true;
            c = 0;  // a range cannot start another range
          } else if (c == '[' && pi + 1 < p.size() && p[pi + 1] == ':') {
            std::size_t close = p.find(":]", pi + 2);
            if (close == std::string_view::npos) return Wild::AbortAll;
            std::string_view name = p.substr(pi + 2, close - pi - 2);
            if (!knownClass(name)) return Wild::AbortAll;
            if (classMatches(name, tc)) matched = true;
            pi = close + 1;
            c = 0;
          } else if (tc == c) {
            matched = true;
          }
          prev = c;
        }
        if (matched == negated || tc == '/') return Wild::NoMatch;
        continue;
      }
      default:
        if (tc != pc) return Wild::NoMatch;
        continue;
    }
  }
  return ti < t.size() ? Wild::NoMatch : Wild::Match;
}

// Removes trailing spaces that are not escaped with a backslash.
std::string_view trimTrailingSpaces(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') {
    // Count the backslashes before the space: an odd number escapes it.
    std::size_t bs = 0;
    while (bs < end - 1 && s[end - 2 - bs] == '\\') ++bs;
    if (bs % 2 == 1) break;
    --end;
  }
  return s.substr(0, end);
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) { return wild(pattern, text) == Wild::Match; }

Matcher Matcher::Parse(std::string_view text) {
  Matcher m;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int lineNo = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);  // a file saved with CRLF line ends
    line = trimTrailingSpaces(line);
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    r.text = std::string(line);
    r.line = lineNo;
    std::string_view p = line;
    if (p.front() == '!') {
      r.negated = true;
      p.remove_prefix(1);
    }
    if (p.ends_with('/')) {
      r.dirOnly = true;
      p.remove_suffix(1);
    }
    if (p.find('/') != std::string_view::npos) r.anchored = true;
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p.empty()) continue;  // "/", "!" and the like match nothing
    r.pattern = std::string(p);
    m.rules_.push_back(std::move(r));
  }
  return m;
}

Result<Matcher> Matcher::Load(const std::string& root) {
  std::string path = root;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Matcher{};
    return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("cannot read {}: not a regular file", path));
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return Fail(fmt::format("cannot read {}: larger than {} MiB", path, kMaxFileBytes >> 20));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("cannot read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return Parse(text);
}

Verdict Matcher::Match(std::string_view path, bool isDir) const {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last rule that matches decides.
  for (std::size_t i = rules_.size(); i-- > 0;) {
    const Rule& r = rules_[i];
    if (r.dirOnly && !isDir) continue;
    if (!GlobMatch(r.pattern, r.anchored ? path : base)) continue;
    return Verdict{.ignored = !r.negated, .rule = static_cast<int>(i)};
  }
  return {};
}

Verdict Matcher::MatchWithParents(std::string_view path, bool isDir) const {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    Verdict v = Match(path.substr(0, slash), true);
    if (v.ignored) return v;
  }
  return Match(path, isDir);
}

}  // namespace nimbrel::ignore
