#pragma once
// What an upload of a workdir would hold: counts, sizes, an estimate of the
// archive's size, the largest files and directories, and what each rule of
// the ignore file left out. Fed by the archive walk (so it describes exactly
// the entries the archive gets); used by --dry-run and by the warning about
// large uploads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ignore/ignore.h"

namespace nimbrel::launch {

/// Uploads above this size get a warning before packing.
inline constexpr std::uint64_t kLargeUpload = std::uint64_t{1} << 30;

struct SizedPath {
  std::string path;  ///< relative to the workdir root
  std::uint64_t bytes = 0;
};

/// What one rule of the ignore file did.
struct RuleTally {
  ignore::Rule rule;
  std::uint64_t files = 0;  ///< files (and links) it left out, or took back for "!" rules
  std::uint64_t dirs = 0;   ///< directories it left out or took back
  std::uint64_t bytes = 0;  ///< their content
};

struct WorkdirSurvey {
  std::uint64_t files = 0;  ///< files and symbolic links that would be archived
  std::uint64_t dirs = 0;   ///< directories, the root included
  std::uint64_t bytes = 0;  ///< content of those files
  std::uint64_t compressedEstimate = 0;  ///< the archive's expected size
  std::vector<SizedPath> largestFiles;   ///< at most ten, largest first
  std::vector<SizedPath> largestDirs;    ///< directories right below the root, largest first
  std::vector<RuleTally> rules;          ///< one per rule, in file order
  bool hasIgnoreFile = false;
};

/// Collects a survey from the walk's decisions.
class SurveyBuilder {
 public:
  /// `root` is the workdir on disk, read to sample file contents for the
  /// compressed-size estimate unless `sampleContent` is false.
  SurveyBuilder(std::string root, const ignore::Matcher& matcher, bool sampleContent = true);

  /// An entry the archive gets. `rule` is the negated rule that took the
  /// path back in, or -1. `isFile` covers regular files; links count as files
  /// with no content to sample.
  void Included(std::string_view rel, bool isDir, bool isFile, std::uint64_t bytes, int rule = -1);
  /// A path the ignore file left out, with what lies below it when it is a
  /// directory (`files`, `dirs` and `bytes` include the path itself).
  void Excluded(int rule, std::uint64_t files, std::uint64_t dirs, std::uint64_t bytes);

  WorkdirSurvey Finish();

 private:
  void sample(std::string_view rel, std::uint64_t bytes);

  std::string root_;
  bool sampleContent_;
  WorkdirSurvey survey_;
  // Content sampled for the estimate, per extension: bytes read and their
  // deflated size; files not sampled get their extension's ratio.
  struct ExtensionSample {
    std::uint64_t sampled = 0, deflated = 0;  // over the samples read
    std::uint64_t unsampledBytes = 0;         // content of files not sampled
  };
  std::vector<std::pair<std::string, ExtensionSample>> extensions_;
  std::uint64_t estimate_ = 0;  // entry overhead and content of sampled files
  std::vector<std::pair<std::string, std::uint64_t>> topDirs_;
};

/// The report of a dry run, lines ended by "\n".
std::string RenderSurvey(const WorkdirSurvey& survey, const std::string& workdir);

/// The warning before packing an upload of more than kLargeUpload, naming
/// the largest directories; empty when the upload is smaller.
std::string LargeUploadWarning(const WorkdirSurvey& survey);

/// Bytes as "1,234,567".
std::string GroupDigits(std::uint64_t n);

}  // namespace nimbrel::launch
