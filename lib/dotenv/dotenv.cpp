#include "lib/dotenv/dotenv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/strutil/strutil.h"

namespace nimbrel::dotenv {
namespace {

// A .env file holds a few settings; one past this size is not one, and
// reading it on every command would cost its size in memory several times.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool validKey(std::string_view key) {
  if (key.empty()) return false;
  auto first = static_cast<unsigned char>(key[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '.')) return false;
  }
  return true;
}

// Reads the file once; the parser below walks it with a cursor.
class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  Parsed run() {
    while (pos_ < s_.size()) parseLine();
    return std::move(out_);
  }

 private:
  void skipBlanks() {
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  }

  void skipToNextLine() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    if (pos_ < s_.size()) {
      ++pos_;
      ++line_;
    }
  }

  void problem(int line, std::string what) {
    out_.Problems.push_back(fmt::format("line {}: {}", line, what));
  }

  void parseLine() {
    int line = line_;
    skipBlanks();
    if (pos_ >= s_.size()) return;
    if (s_[pos_] == '\n' || s_[pos_] == '#') return skipToNextLine();
    if (s_.compare(pos_, 6, "export") == 0 && pos_ + 6 < s_.size() && isBlank(s_[pos_ + 6])) {
      pos_ += 6;
      skipBlanks();
    }
    std::size_t keyStart = pos_;
    while (pos_ < s_.size() && s_[pos_] != '=' && s_[pos_] != '\n') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '=') {
      problem(line, "expected KEY=VALUE");
      return skipToNextLine();
    }
    std::string key = s_.substr(keyStart, pos_ - keyStart);
    while (!key.empty() && isBlank(key.back())) key.pop_back();
    ++pos_;  // '='
    if (!validKey(key)) {
      // The name is shown escaped and cut short: a binary file must not put
      // control bytes or megabytes into the warning.
      problem(line, fmt::format("invalid variable name \"{}\"", strutil::EscapeControls(strutil::Abbreviate(key, 64))));
      return skipToNextLine();
    }
    std::size_t before = pos_;
    skipBlanks();
    bool blankBefore = pos_ > before;
    std::string value;
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char quote = s_[pos_];
      auto parsed = quote == '\'' ? singleQuoted() : doubleQuoted();
      if (!parsed) {
        problem(line, "unterminated quoted value");
        pos_ = before;  // give up on this line only
        return skipToNextLine();
      }
      value = std::move(*parsed);
      skipBlanks();
      if (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '#') {
        problem(line_, "unexpected text after the closing quote, ignored");
      }
      skipToNextLine();
    } else {
      std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '\n') {
        if (s_[pos_] == '#' && (pos_ == start ? blankBefore : isBlank(s_[pos_ - 1]))) break;
        ++pos_;
      }
      value = s_.substr(start, pos_ - start);
      while (!value.empty() && isBlank(value.back())) value.pop_back();
      skipToNextLine();
    }
    out_.Entries.push_back({std::move(key), std::move(value)});
  }

  // Cursor on the opening quote; leaves it after the closing one.
  //
  // A value whose closing quote is missing is searched for up to the end of
  // the file. When that search fails from one position it fails from every
  // later one too (a later opening quote was itself read as part of that
  // search), so it is remembered: a file of many such lines is read in one
  // pass instead of one pass per line.
  std::optional<std::string> singleQuoted() {
    if (pos_ >= noSingleCloseFrom_) return std::nullopt;
    std::size_t end = s_.find('\'', pos_ + 1);
    if (end == std::string::npos) {
      noSingleCloseFrom_ = pos_;
      return std::nullopt;
    }
    std::string v = s_.substr(pos_ + 1, end - pos_ - 1);
    for (char c : v) line_ += c == '\n';
    pos_ = end + 1;
    return v;
  }

  std::optional<std::string> doubleQuoted() {
    if (pos_ >= noDoubleCloseFrom_) return std::nullopt;
    std::string v;
    int lines = 0;
    for (std::size_t i = pos_ + 1; i < s_.size(); ++i) {
      char c = s_[i];
      if (c == '"') {
        pos_ = i + 1;
        line_ += lines;
        return v;
      }
      if (c == '\n') ++lines;
      if (c != '\\' || i + 1 >= s_.size()) {
        v.push_back(c);
        continue;
      }
      char next = s_[++i];
      switch (next) {
        case 'n':
          v.push_back('\n');
          break;
        case 't':
          v.push_back('\t');
          break;
        case 'r':
          v.push_back('\r');
          break;
        case '"':
          v.push_back('"');
          break;
        case '\\':
          v.push_back('\\');
          break;
        default:
          v.push_back('\\');
          v.push_back(next);
          if (next == '\n') ++lines;
      }
    }
    noDoubleCloseFrom_ = pos_;
    return std::nullopt;
  }

  std::string s_;
  std::size_t pos_ = 0;
  std::size_t noSingleCloseFrom_ = std::string::npos;
  std::size_t noDoubleCloseFrom_ = std::string::npos;
  int line_ = 1;
  Parsed out_;
};

std::string normaliseLineEnds(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out.push_back(content[i]);
  }
  return out;
}

// Adds the variables that are not set yet. setenv looks through the whole
// environment and grows it by one entry per call, so a file of many lines
// would cost time quadratic in their number; the entries are appended to a
// new environment array in one step instead (setenv and unsetenv go on
// working on it, as they do on any environment they did not allocate).
void addToEnvironment(const std::map<std::string, std::string>& values) {
  std::unordered_set<std::string_view> present;
  std::size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++count) {
    std::string_view entry(*e);
    present.insert(entry.substr(0, entry.find('=')));
  }
  // The strings and arrays live as long as the process, like every environment
  // string: never destroyed, not even by exit (libraries read the environment
  // in their own exit handlers), and kept here even after an unsetenv drops a
  // string from the array.
  static auto* strings = new std::vector<std::unique_ptr<char[]>>();
  static auto* arrays = new std::vector<std::unique_ptr<char*[]>>();
  std::vector<char*> added;
  for (const auto& [key, value] : values) {
    if (present.contains(key)) continue;
    std::string entry = key + "=" + value;
    auto text = std::make_unique<char[]>(entry.size() + 1);
    std::memcpy(text.get(), entry.c_str(), entry.size() + 1);
    added.push_back(text.get());
    strings->push_back(std::move(text));
  }
  if (added.empty()) return;
  auto array = std::make_unique<char*[]>(count + added.size() + 1);
  std::copy(environ, environ + count, array.get());
  std::copy(added.begin(), added.end(), array.get() + count);
  array[count + added.size()] = nullptr;
  environ = array.get();
  arrays->push_back(std::move(array));
}

}  // namespace

Parsed Parse(std::string_view content) { return Parser(normaliseLineEnds(content)).run(); }

std::vector<std::string> Load(const std::filesystem::path& path) {
  // Not blocking on a pipe, and never reading more than the cap: every
  // command reads this file, so a huge one must cost nothing but a warning.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};  // missing or unreadable
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a directory, a pipe, a device
    ::close(fd);
    return {};
  }
  const std::string tooLarge = fmt::format("{}: larger than {} MiB, not read",
                                           strutil::EscapeControls(path.string()), kMaxFileBytes >> 20);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return {tooLarge};
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) {  // it grew while being read
      ::close(fd);
      return {tooLarge};
    }
  }
  ::close(fd);
  Parsed parsed = Parse(text);

  std::map<std::string, std::string> values;  // a later line wins within the file
  for (auto& e : parsed.Entries) values[e.Key] = std::move(e.Value);
  addToEnvironment(values);
  std::vector<std::string> problems;
  for (const auto& p : parsed.Problems) problems.push_back(fmt::format("{} {}", path.string(), p));
  return problems;
}

}  // namespace nimbrel::dotenv
