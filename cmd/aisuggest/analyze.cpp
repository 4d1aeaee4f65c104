// The workdir analysis, over the same walk and ignore rules as the archive.
// Everything is counted by its own size (links are not followed); only small regular source files are opened, with O_NOFOLLOW and
// O_NONBLOCK so that an entry swapped for a link or a pipe during the walk is
// neither followed nor waited on, and no more than the size limit is read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_set>
#include <vector>

#include "cmd/aisuggest/aisuggest.h"
#include "lib/strutil/strutil.h"
#include "pkg/ignore/ignore.h"
#include "pkg/launch/workdir.h"
#include "pkg/ziputil/walk.h"

namespace nimbrel::aisuggest {
namespace {

constexpr std::size_t kMaxLibraries = 20;

struct Language {
  std::vector<std::string_view> extensions;
  const RE2* pattern;
};

const std::vector<Language>& languages() {
  static const RE2 python(R"re((?:from|import)\s+([\w\.]+))re");
  static const RE2 js(R"re((?:import|require)\s+(?:.*?from\s+)?['"]([^'"]+)['"])re");
  static const RE2 go(R"re(import\s+(?:\([^)]*\)|[".]?([^\s"]+)[".]?))re");
  static const RE2 java(R"re(import\s+([\w\.]+))re");
  static const RE2 r(R"re(library\(\s*["']?([^)"']+)["']?\s*\))re");
  static const RE2 julia(R"re(using\s+([\w\.]+))re");
  static const std::vector<Language> all{
      {{"py"}, &python},         {{"js", "ts", "jsx", "tsx"}, &js}, {{"go"}, &go},
      {{"java", "scala"}, &java}, {{"r"}, &r},                       {{"jl"}, &julia},
  };
  return all;
}

const RE2* patternFor(std::string_view extension) {
  for (const auto& lang : languages())
    if (std::find(lang.extensions.begin(), lang.extensions.end(), extension) != lang.extensions.end())
      return lang.pattern;
  return nullptr;
}

bool isStandardName(std::string_view name) {
  static const std::unordered_set<std::string_view> kStandard{
      "os",   "sys",  "math", "random", "datetime", "time",    "json",          "csv",   "collections",
      "re",   "pathlib", "fs", "path",  "http",     "url",     "util",          "stream", "fmt",
      "io",   "net",  "strings", "strconv", "encoding/json", "bytes", "context"};
  return kStandard.contains(name);
}

// Text after the last "." of a file name, lower-cased; empty without one.
std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : strutil::ToLowerASCII(name.substr(dot + 1));
}

// Names before their first "." from each non-overlapping match's first group.
std::vector<std::string> matches(const RE2& pattern, std::string_view text) {
  std::vector<std::string> names;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  while (!input.empty()) {
    re2::StringPiece before = input;
    if (!RE2::FindAndConsume(&input, pattern, &group)) break;
    if (input.data() == before.data()) {  // an empty match: step past one byte
      input.remove_prefix(1);
      continue;
    }
    std::string_view name(group.data(), group.size());
    name = name.substr(0, name.find('.'));
    if (!name.empty() && !isStandardName(name)) names.emplace_back(name);
  }
  return names;
}

class Walker {
 public:
  explicit Walker(Analysis& out) : out_(out) {}

  // One entry that is not a directory, counted by its own size (a link's is
  // its target's length).
  void file(const std::string& path, std::string_view name, const struct stat& st) {
    out_.workdirSize += st.st_size;
    if (st.st_size > kDataFileBytes) {
      out_.datasetSize += st.st_size;
      return;
    }
    const RE2* pattern = patternFor(extensionOf(name));
    if (pattern == nullptr) return;
    out_.codeSize += st.st_size;
    if (S_ISREG(st.st_mode)) readImports(path, *pattern);
  }

  void finish() {
    std::string joined;
    for (std::size_t i = 0; i < libraries_.size() && i < kMaxLibraries; ++i) {
      if (i > 0) joined += ",";
      joined += libraries_[i];
    }
    out_.libraries = std::move(joined);
  }

 private:
  // A file that cannot be read only loses its library names.
  void readImports(const std::string& path, const RE2& pattern) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kDataFileBytes) {
      ::close(fd);
      return;
    }
    ++out_.filesRead;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    record(pattern, text);
  }

  void record(const RE2& pattern, std::string_view text) {
    for (std::string& name : matches(pattern, text)) {
      if (seen_.insert(name).second) libraries_.push_back(std::move(name));
    }
  }

  Analysis& out_;
  std::set<std::string> seen_;
  std::vector<std::string> libraries_;  // in the order first found

};

// The tree from `root`, in lexical order, links not followed: the same walk
// and the same ignore rules as the archive `run` uploads, so the analysis
// describes what would be uploaded. Directories whose names begin with "."
// are left out with everything below them, the root included; a directory
// the user may not list is skipped with a warning.
Result<> walk(const std::string& root, std::string_view rootName, Walker& walker,
              const std::function<void(std::string_view)>& onWarning) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return Fail(fmt::format("lstat {}: {}", root, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) {
    walker.file(root, rootName, st);
    return {};
  }
  if (rootName.starts_with('.')) return {};

  auto rules = launch::LoadIgnoreRules(root, onWarning);
  if (!rules) return Fail(rules.error());
  const ziputil::ExcludeFn byRules = launch::ExcludeByRules(std::make_shared<const ignore::Matcher>(std::move(*rules)));
  ziputil::WalkOptions options;
  options.exclude = [&byRules](std::string_view rel, bool isDir) {
    const std::size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (isDir && name.starts_with('.')) return true;
    return byRules && byRules(rel, isDir);
  };
  options.onUnreadableDir = [&onWarning](const std::string& path, int err) {
    if (onWarning) onWarning(fmt::format("Skipping {}: {}", strutil::EscapeControls(path), std::strerror(err)));
  };
  return ziputil::WalkRaw(root, options,
                          [&walker](const ziputil::WalkEntry& e, const std::string& path, const struct stat& est) {
                            if (e.type != ziputil::EntryType::Directory) {
                              const std::size_t slash = e.path.rfind('/');
                              walker.file(path, slash == std::string::npos ? e.path : e.path.substr(slash + 1), est);
                            }
                            return Result<void>{};
                          });
}

}  // namespace

std::vector<std::string> ImportedLibraries(std::string_view extension, std::string_view text) {
  const RE2* pattern = patternFor(extension);
  return pattern == nullptr ? std::vector<std::string>{} : matches(*pattern, text);
}

Result<Analysis> AnalyzeWorkdir(const std::string& workDir, Analysis* partial,
                                const std::function<void(std::string_view)>& onWarning) {
  std::string path = workDir;
  if (path.starts_with('~')) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Fail("failed to get home directory: $HOME is not defined");
    path = std::string(home) + "/" + path.substr(1);
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(fmt::format("failed to get absolute path: {}", ec.message()));
  abs = abs.lexically_normal();
  std::string absText = abs.string();
  if (absText.size() > 1 && absText.ends_with('/')) absText.pop_back();
  std::string rootName = std::filesystem::path(absText).filename().string();
  if (rootName.empty()) rootName = absText;  // "/"

  Analysis out;
  Walker walker(out);
  auto walked = walk(absText, rootName, walker, onWarning);
  walker.finish();
  if (partial != nullptr) *partial = out;
  if (!walked) return Fail(walked.error());
  return out;
}

}  // namespace nimbrel::aisuggest
