#include "pkg/ignore/ignore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/strutil/strutil.h"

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
//
// A star tries every place in the text where the rest of the pattern could
// start, and the rest may hold stars of its own, so plain backtracking takes
// time exponential in the number of stars ("**/**/**/...x" against a deep
// path). Every such attempt is a pair (where the pattern resumes, where the
// text resumes) whose answer never changes, so each pair is worked out once:
// the answer of matching the pattern from an offset against the text from an
// offset is remembered, and so is the answer of a star's search from each
// text offset. A match then costs time polynomial in the sizes of pattern and
// text whatever the pattern, and gives exactly the answers of the
// backtracking it replaces.
class Wildcard {
 public:
  Wildcard(std::string_view pattern, std::string_view text) : p_(pattern), t_(text) {
    // With a single run of stars no attempt can repeat: nothing to remember,
    // so the common rules ("*.py", "build/") cost no bookkeeping.
    int runs = 0;
    for (std::size_t i = 0; i < p_.size(); ++i)
      if (p_[i] == '*' && (i == 0 || p_[i - 1] != '*')) ++runs;
    memoise_ = runs > 1;
    if (!memoise_) return;
    // A match resumes the pattern only just after a star or a slash, and a
    // star's search is known by the star it starts at: each such place gets
    // a row of one answer per text offset. The rows live in one flat table
    // while it stays small; past that, answers go in hash maps.
    std::size_t resumes = 0, stars = 0;
    resumeRow_.assign(p_.size() + 1, kNoRow);
    starRow_.assign(p_.size() + 1, kNoRow);
    for (std::size_t i = 0; i < p_.size(); ++i) {
      if (p_[i] == '*') starRow_[i] = static_cast<std::uint32_t>(stars++);
      if (p_[i] == '*' || p_[i] == '/') resumeRow_[i + 1] = static_cast<std::uint32_t>(resumes++);
    }
    const std::size_t width = t_.size() + 1;
    if ((resumes + stars) <= kFlatCells / width) {
      flat_ = true;
      memoTable_.assign(resumes * width, 0);
      searchTable_.assign(stars * width, 0);
    }
  }

  Wild match() { return from(0, 0); }

 private:
  std::uint64_t key(std::size_t pi, std::size_t ti) const {
    return static_cast<std::uint64_t>(pi) * (t_.size() + 1) + ti;
  }

  // The pattern from offset `pi0` against the text from offset `ti0`,
  // remembered once worked out.
  Wild from(std::size_t pi0, std::size_t ti0) {
    if (!memoise_ || (pi0 == 0 && ti0 == 0)) return run(pi0, ti0);  // the first call is never repeated
    if (flat_ && resumeRow_[pi0] != kNoRow) {
      std::uint8_t& cell = memoTable_[resumeRow_[pi0] * (t_.size() + 1) + ti0];
      if (cell != 0) return static_cast<Wild>(cell - 1);
      Wild w = run(pi0, ti0);
      cell = static_cast<std::uint8_t>(static_cast<int>(w) + 1);
      return w;
    }
    const std::uint64_t k = key(pi0, ti0);
    if (auto it = memo_.find(k); it != memo_.end()) return it->second;
    Wild w = run(pi0, ti0);
    memo_.emplace(k, w);
    return w;
  }

  // A star search's remembered answer from text offset `ti`, if any.
  std::optional<Wild> searched(std::size_t star, std::size_t ti) const {
    if (flat_ && starRow_[star] != kNoRow) {
      const std::uint8_t cell = searchTable_[starRow_[star] * (t_.size() + 1) + ti];
      if (cell == 0) return std::nullopt;
      return static_cast<Wild>(cell - 1);
    }
    if (auto it = searched_.find(key(star, ti)); it != searched_.end()) return it->second;
    return std::nullopt;
  }

  void rememberSearch(std::size_t star, std::size_t ti, Wild w) {
    if (flat_ && starRow_[star] != kNoRow) {
      std::uint8_t& cell = searchTable_[starRow_[star] * (t_.size() + 1) + ti];
      if (cell == 0) cell = static_cast<std::uint8_t>(static_cast<int>(w) + 1);
      return;
    }
    searched_.emplace(key(star, ti), w);
  }

  Wild run(std::size_t pi, std::size_t ti) {
    const std::string_view p = p_;
    const std::string_view t = t_;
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
          const std::size_t star = pi;
          if (pi + 1 < p.size() && p[pi + 1] == '*') {
            std::size_t start = pi;
            while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
            const bool boundedBefore = start == 0 || p[start - 1] == '/';
            const std::size_t after = pi + 1;
            const bool boundedAfter = after == p.size() || p[after] == '/' ||
                                      (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/');
            if (boundedBefore && boundedAfter) {
              // "**/" may also stand for no directory at all.
              if (after < p.size() && p[after] == '/' && from(after + 1, ti) == Wild::Match)
                return Wild::Match;
              matchSlash = true;
            }
          }
          const std::size_t rest = pi + 1;
          if (rest == p.size()) {
            // A trailing "**" matches everything; a trailing "*" no further "/".
            if (!matchSlash && t.find('/', ti) != std::string_view::npos) return Wild::NoMatch;
            return Wild::Match;
          }
          if (!matchSlash && p[rest] == '/') {
            // One "*" before a slash: the rest of this path component.
            std::size_t slash = t.find('/', ti);
            if (slash == std::string_view::npos) return Wild::NoMatch;
            pi += 1;  // both slashes are passed over by the loop
            ti = slash;
            continue;
          }
          return search(star, rest, matchSlash, ti);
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

  // A star's search: the rest of the pattern (from `rest`) tried at every
  // text offset from `ti0` on. The first offset with a decisive answer gives
  // the answer of the search from every offset before it as well, so each
  // (star, offset) pair is looked at once over the whole match.
  Wild search(std::size_t star, std::size_t rest, bool matchSlash, std::size_t ti0) {
    std::size_t k = ti0;
    Wild result = Wild::AbortAll;  // the text ran out
    for (; k < t_.size(); ++k) {
      if (std::optional<Wild> known = memoise_ ? searched(star, k) : std::nullopt) {
        result = *known;
        break;
      }
      Wild m = from(rest, k);
      if (m != Wild::NoMatch) {
        if (!matchSlash || m != Wild::AbortToStarStar) {
          result = m;
          break;
        }
      } else if (!matchSlash && t_[k] == '/') {
        result = Wild::AbortToStarStar;
        break;
      }
    }
    if (memoise_)
      for (std::size_t j = ti0; j <= k && j < t_.size(); ++j) rememberSearch(star, j, result);
    return result;
  }

  std::string_view p_;
  std::string_view t_;
  static constexpr std::uint32_t kNoRow = UINT32_MAX;
  static constexpr std::size_t kFlatCells = std::size_t{4} << 20;  // 4 MiB of answers at most
  bool memoise_ = false;
  bool flat_ = false;
  std::vector<std::uint32_t> resumeRow_;
  std::vector<std::uint32_t> starRow_;
  std::vector<std::uint8_t> memoTable_;
  std::vector<std::uint8_t> searchTable_;
  std::unordered_map<std::uint64_t, Wild> memo_;
  std::unordered_map<std::uint64_t, Wild> searched_;
};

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

bool GlobMatch(std::string_view pattern, std::string_view text) {
  return Wildcard(pattern, text).match() == Wild::Match;
}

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

Result<Matcher> Matcher::Load(const std::string& root,
                              const std::function<void(std::string_view)>& onWarning) {
  std::string path = root;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;
  // A link is not followed: its target could be any file on the machine,
  // whose lines would then be shown back as rules by a dry run.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Matcher{};
    struct stat lst {};
    if (err == ELOOP && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      if (onWarning)
        onWarning(fmt::format("{} is a symbolic link; it is not followed, so no ignore rules apply",
                              strutil::EscapeControls(path)));
      return Matcher{};
    }
    return Fail(fmt::format("cannot read {}: {}", path, std::strerror(err)));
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
