#include "pkg/launch/workdir.h"

#include "pkg/launch/pipeline.h"
#include "lib/strutil/strutil.h"
#include "pkg/secretscan/secretscan.h"

#include <sys/stat.h>

namespace nimbrel::launch {
namespace {

// Files, directories and content bytes of a path and everything below it,
// links not followed; what cannot be read counts as nothing.
struct Usage {
  std::uint64_t files = 0, dirs = 0, bytes = 0;
};

Usage measure(const std::string& path, bool isDir) {
  Usage u;
  struct stat st {};
  if (!isDir) {
    if (::lstat(path.c_str(), &st) == 0) u.bytes = static_cast<std::uint64_t>(st.st_size);
    u.files = 1;
    return u;
  }
  u.dirs = 1;
  // The one walk of the tree, with nothing left out; a folder that may not be
  // listed counts as empty, and the count stops at the first entry that
  // cannot be examined.
  ziputil::WalkOptions all;
  all.onUnreadableDir = [](const std::string&, int) {};
  (void)ziputil::WalkRaw(path, all, [&u](const ziputil::WalkEntry& e, const std::string&, const struct stat& est) {
    if (e.path.empty()) return Result<void>{};  // the folder itself, counted above
    if (e.type == ziputil::EntryType::Directory) {
      ++u.dirs;
    } else {
      ++u.files;
      u.bytes += static_cast<std::uint64_t>(est.st_size);
    }
    return Result<void>{};
  });
  return u;
}

std::string join(const std::string& root, std::string_view rel) {
  if (!root.empty() && root.back() == '/') return root + std::string(rel);
  return root + "/" + std::string(rel);
}

}  // namespace

Result<ignore::Matcher> LoadIgnoreRules(const std::string& workdir, const ziputil::WarnFn& onWarning) {
  return ignore::Matcher::Load(workdir, onWarning);
}

ziputil::ExcludeFn ExcludeByRules(std::shared_ptr<const ignore::Matcher> rules) {
  if (!rules || rules->Empty()) return {};
  return [rules](std::string_view rel, bool isDir) {
    if (rel == ignore::kFileName) return false;  // the rules travel with the workdir
    return rules->Match(rel, isDir).ignored;
  };
}

Result<WorkdirSurvey> SurveyWorkdir(const std::string& workdir, const ignore::Matcher& rules,
                                    const SurveyOptions& options) {
  SurveyBuilder builder(workdir, rules, options.sampleContent);
  ziputil::WalkOptions walk;
  walk.onWarning = options.onWarning;
  if (!rules.Empty()) {
    walk.exclude = [&](std::string_view rel, bool isDir) {
      if (rel == ignore::kFileName) return false;
      ignore::Verdict v = rules.Match(rel, isDir);
      if (!v.ignored) return false;
      if (options.measureExcluded) {
        Usage u = measure(join(workdir, rel), isDir);
        builder.Excluded(v.rule, u.files, u.dirs, u.bytes);
      }
      return true;
    };
  }
  auto walked = ziputil::Walk(workdir, walk, [&](const ziputil::WalkEntry& e) -> Result<void> {
    const bool isDir = e.type == ziputil::EntryType::Directory;
    int takenBack = -1;
    if (!rules.Empty() && !e.path.empty()) {
      ignore::Verdict v = rules.Match(e.path, isDir);
      if (v.rule >= 0 && !v.ignored) takenBack = v.rule;
    }
    builder.Included(e.path, isDir, e.type == ziputil::EntryType::File, e.size, takenBack);
    if (options.onEntry) options.onEntry(e);
    return {};
  });
  if (!walked) return Fail("error walking directory: " + walked.error());
  return builder.Finish();
}

Result<WorkdirSurvey> DescribeUpload(const std::string& workdir, logger::Logger& log) {
  SurveyOptions options;
  options.onWarning = [&log](std::string_view message) { log.Warning(std::string(message)); };
  auto rules = LoadIgnoreRules(workdir, options.onWarning);
  if (!rules) return Fail(rules.error());
  secretscan::Scanner secrets(workdir);
  const bool debug = log.IsDebug();
  options.onEntry = [&log, &secrets, debug](const ziputil::WalkEntry& e) {
    // A name may hold a line break.
    if (debug) log.Debug("Would upload entry " + strutil::EscapeControls(e.name));
    if (e.type == ziputil::EntryType::File) secrets.File(e.path, e.size);
  };
  auto survey = SurveyWorkdir(workdir, *rules, options);
  if (survey) {
    if (std::string warning = secrets.Warning(); !warning.empty()) log.Warning(warning);
  }
  return survey;
}

Result<> Pipeline::PackWorkdir(const std::string& workdir) {
  auto loaded =
      LoadIgnoreRules(workdir, [this](std::string_view message) { io_.Log().Warning(std::string(message)); });
  if (!loaded) return Fail(loaded.error());
  auto rules = std::make_shared<const ignore::Matcher>(std::move(*loaded));
  // A quick walk (names and sizes only) to warn before a long pack and about
  // files that look like credentials. A walk error is left for the archiver
  // to report, in its own words.
  SurveyOptions quick;
  quick.sampleContent = false;
  quick.measureExcluded = false;
  secretscan::Scanner secrets(workdir);
  quick.onEntry = [&secrets](const ziputil::WalkEntry& e) {
    if (e.type == ziputil::EntryType::File) secrets.File(e.path, e.size);
  };
  if (auto survey = SurveyWorkdir(workdir, *rules, quick)) {
    if (std::string warning = LargeUploadWarning(*survey); !warning.empty()) io_.Log().Warning(warning);
    if (std::string warning = secrets.Warning(); !warning.empty()) io_.Log().Warning(warning);
  }
  return Pack(workdir, ExcludeByRules(rules));
}

}  // namespace nimbrel::launch
