#pragma once
// The workdir's ignore file (.nimbrelignore in its root): which paths stay out
// of the upload. The syntax and meaning are those of .gitignore, so a project
// can copy its rules over:
//
//   # comment                blank lines and lines starting with # are skipped
//   *.npy                    no slash: matches the name at any depth
//   /outputs/                a leading slash anchors to the root; a trailing
//                            slash matches directories only
//   data/*.npy               a slash inside anchors too; * and ? never match "/"
//   !data/keep.npy           ! takes a path back in (unless a parent
//                            directory is already left out)
//   **/cache, logs/**, a/**/b  ** matches any number of directories
//   [a-z], [!0-9], \#, \!    character classes and escapes; trailing spaces
//                            are dropped unless escaped with a backslash
//
// The last rule that matches a path decides. Paths are relative to the root,
// "/"-separated, matched case-sensitively.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace nimbrel::ignore {

/// The ignore file's name in the root of a workdir.
inline constexpr std::string_view kFileName = ".nimbrelignore";

/// One rule of the file.
struct Rule {
  std::string text;     ///< the line as written (trailing white space removed)
  int line = 0;         ///< 1-based line number in the file
  std::string pattern;  ///< the glob, without "!", leading "/" and trailing "/"
  bool negated = false;   ///< "!": a match takes the path back in
  bool dirOnly = false;   ///< trailing "/": matches directories only
  bool anchored = false;  ///< a "/" other than a trailing one: matched against the whole path
};

/// Which rule decided about a path.
struct Verdict {
  bool ignored = false;
  int rule = -1;  ///< index into Rules() of the last rule that matched; -1 when none did
};

class Matcher {
 public:
  /// No rules: nothing is ignored.
  Matcher() = default;
  /// Reads rules from the text of an ignore file.
  static Matcher Parse(std::string_view text);
  /// Reads `<root>/.nimbrelignore`; no file means no rules. A symbolic link
  /// there is not followed: it counts as no file, and `onWarning` is told.
  /// Fails when the file exists but is not a regular file or cannot be read.
  static Result<Matcher> Load(const std::string& root,
                              const std::function<void(std::string_view)>& onWarning = {});

  /// Decides about one path relative to the root (no leading "./", no
  /// trailing "/"). Its parent directories are not looked at: the walk never
  /// descends into a directory that is left out.
  Verdict Match(std::string_view path, bool isDir) const;
  /// Match() of each parent directory first, as a walk from the root would
  /// meet them: a path below a left-out directory is left out by that
  /// directory's rule.
  Verdict MatchWithParents(std::string_view path, bool isDir) const;

  const std::vector<Rule>& Rules() const { return rules_; }
  bool Empty() const { return rules_.empty(); }

 private:
  std::vector<Rule> rules_;
};

/// Whether `text` matches the glob `pattern`, with "*" and "?" stopping at
/// "/" and "**" between slashes crossing directories.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace nimbrel::ignore
