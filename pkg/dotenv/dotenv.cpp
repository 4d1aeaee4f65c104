/*
 * Loads KEY=VALUE files into the process environment. Load reads the text whole and passes it to
 * Parse, which evens out the line ends and runs a Parser over it; a single cursor and line counter
 * move through the text while entries and problems collect side by side. A bad line is reported
 * and skipped, and the rest still counts. Load then sets the variables the environment lacks and
 * returns the problems with the path in front.
 */
#include "pkg/dotenv/dotenv.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace nimbrel::dotenv {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool validKey(std::string_view key) {
  if (key.empty()) return false;
  // The character functions need an unsigned value, as a negative char is undefined behaviour for
  // them.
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
    // Moves the result out, so a Parser is good for one run.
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
    // Noted up front because a quoted value may span lines and move line_ on.
    int line = line_;
    skipBlanks();
    if (pos_ >= s_.size()) return;
    if (s_[pos_] == '\n' || s_[pos_] == '#') return skipToNextLine();
    // The word counts as a prefix only with a blank after it, so "export=1" defines a variable
    // named export.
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
      problem(line, fmt::format("invalid variable name \"{}\"", key));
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
        // Uses line_, the line of the closing quote, which may lie below the key's. The entry
        // itself is kept.
        problem(line_, "unexpected text after the closing quote, ignored");
      }
      skipToNextLine();
    } else {
      std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '\n') {
        // A '#' starts a comment only after a blank: A=a#b gives "a#b", A=a #b gives "a", A=#b
        // gives "#b" and A= #b gives an empty value.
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
  std::optional<std::string> singleQuoted() {
    // Nothing is escaped in single quotes, so the next one ends the value even after a backslash.
    std::size_t end = s_.find('\'', pos_ + 1);
    if (end == std::string::npos) return std::nullopt;
    std::string v = s_.substr(pos_ + 1, end - pos_ - 1);
    for (char c : v) line_ += c == '\n';
    pos_ = end + 1;
    return v;
  }

  std::optional<std::string> doubleQuoted() {
    std::string v;
    // Counted apart and added to line_ only at the closing quote, since the caller rewinds when
    // there is none.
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
        // An unknown escape keeps its backslash, so \d stays two characters. An escaped line break
        // is counted here because the check above saw only the backslash.
        default:
          v.push_back('\\');
          v.push_back(next);
          if (next == '\n') ++lines;
      }
    }
    return std::nullopt;
  }

  std::string s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  Parsed out_;
};

std::string normaliseLineEnds(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Drops a '\r' only directly before '\n'; a lone one stays in the text.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out.push_back(content[i]);
  }
  return out;
}

}  // namespace

Parsed Parse(std::string_view content) { return Parser(normaliseLineEnds(content)).run(); }

std::vector<std::string> Load(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};  // missing, a directory, a pipe
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  Parsed parsed = Parse(buf.str());

  std::map<std::string, std::string> values;  // a later line wins within the file
  // Merging first is what lets the last line win: for A=1 then A=2, setting each line in turn
  // would keep 1, as existing variables are left alone.
  for (auto& e : parsed.Entries) values[e.Key] = std::move(e.Value);
  for (const auto& [key, value] : values) {
    // A variable set to the empty string counts as present and keeps its value.
    if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
  }
  std::vector<std::string> problems;
  for (const auto& p : parsed.Problems) problems.push_back(fmt::format("{} {}", path.string(), p));
  return problems;
}

}  // namespace nimbrel::dotenv
