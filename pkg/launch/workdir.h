#pragma once
// The workdir as the upload sees it: its ignore rules, the exclusion they
// make for the archive walk, and the survey a dry run prints (made by the
// same walk the archiver takes, so it lists exactly what would be packed).

#include <functional>
#include <memory>
#include <string>

#include "lib/errors/errors.h"
#include "pkg/ignore/ignore.h"
#include "pkg/launch/survey.h"
#include "pkg/logger/logger.h"
#include "pkg/ziputil/walk.h"

namespace nimbrel::launch {

/// The rules of `<workdir>/.nimbrelignore`; none when there is no such file
/// (or a symbolic link stands there, which `onWarning` is told).
Result<ignore::Matcher> LoadIgnoreRules(const std::string& workdir, const ziputil::WarnFn& onWarning = {});

/// The archive walk's exclusion for the rules (empty when there are none).
/// The ignore file itself is always kept: it travels with the workdir.
ziputil::ExcludeFn ExcludeByRules(std::shared_ptr<const ignore::Matcher> rules);

struct SurveyOptions {
  /// Read samples of file contents to estimate the archive's size.
  bool sampleContent = true;
  /// Walk the left-out directories to say how much each rule left out.
  bool measureExcluded = true;
  ziputil::WarnFn onWarning;
  /// Called with each entry the archive would get, in archive order.
  std::function<void(const ziputil::WalkEntry& entry)> onEntry;
};

/// Walks the workdir as packing would, with the rules, and describes what
/// would be uploaded. Nothing is written.
Result<WorkdirSurvey> SurveyWorkdir(const std::string& workdir, const ignore::Matcher& rules,
                                    const SurveyOptions& options = {});

/// A dry run's survey: the rules loaded, contents sampled, left-out
/// directories measured, warnings to `log`.
Result<WorkdirSurvey> DescribeUpload(const std::string& workdir, logger::Logger& log);

}  // namespace nimbrel::launch
