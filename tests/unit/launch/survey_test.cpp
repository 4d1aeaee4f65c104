// What a dry run reports about a workdir, and the warnings for large uploads
// and for files that look like credentials, from the walk's decisions.

#include "pkg/launch/survey.h"
#include "pkg/launch/workdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "pkg/logger/logger.h"

#include "tests/support/tempdir.h"

namespace nimbrel::launch {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Feeds the builder by hand what a walk would report, then checks the totals and the rendered
// text. Of the files named, just src/a.py exists on disk, so the estimate has to cope with entries
// it cannot read.
TEST(Survey, TalliesRulesLargestFilesAndDirectories) {
  nimbrel::testing::TempDir tmp;
  // Text deflates well; the estimate must come out well below the content.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "def f" + std::to_string(i % 7) + "(): return 1\n";
  tmp.Write("src/a.py", text);
  auto rules = ignore::Matcher::Parse(".venv/\ndata/*.npy\n!data/keep.npy\n/outputs/\n");
  SurveyBuilder b(tmp.path().string(), rules);
  b.Included("", true, false, 0);
  b.Included(".nimbrelignore", false, true, 40);
  b.Included("data", true, false, 0);
  b.Included("data/keep.npy", false, true, 3000, 2);
  b.Included("data/small.csv", false, true, 10);
  b.Included("latest", false, false, 12);  // a link
  b.Included("src", true, false, 0);
  b.Included("src/a.py", false, true, text.size());
  b.Excluded(0, 120, 7, 5 << 20);
  b.Excluded(1, 1, 0, 800);
  b.Excluded(1, 1, 0, 200);
  WorkdirSurvey s = b.Finish();
  // The link counts as a file with its 12 bytes, and the root counts as a directory beside data
  // and src.
  EXPECT_EQ(s.files, 5u);
  EXPECT_EQ(s.dirs, 3u);
  EXPECT_EQ(s.bytes, 40u + 3000 + 10 + 12 + text.size());
  EXPECT_LT(s.compressedEstimate, s.bytes);
  ASSERT_EQ(s.largestFiles.size(), 5u);
  EXPECT_EQ(s.largestFiles[0].path, "src/a.py");
  EXPECT_EQ(s.largestFiles[1].path, "data/keep.npy");
  // The root and the files directly in it stay out of this list, so only src/ and data/ remain.
  // The figure for data/ is the sum of its two files, 3000 + 10.
  ASSERT_EQ(s.largestDirs.size(), 2u);
  EXPECT_EQ(s.largestDirs[0].path, "src/");
  EXPECT_EQ(s.largestDirs[1].path, "data/");
  EXPECT_EQ(s.largestDirs[1].bytes, 3010u);

  std::string report = RenderSurvey(s, "proj");
  EXPECT_NE(report.find("Dry run: nothing was packed or sent.\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Would upload proj: 5 files and 3 directories, "), std::string::npos) << report;
  // Rules are listed in file order with their line numbers. One that matched nothing is shown as
  // well, which lets a user spot a misspelt pattern.
  EXPECT_NE(report.find(".nimbrelignore rules:\n"
                        "  line 1   .venv/          left out 120 files in 7 directories, 5.0 MiB\n"
                        "  line 2   data/*.npy      left out 2 files, 1000 B\n"
                        "  line 3   !data/keep.npy  took back 1 file, 2.9 KiB\n"
                        "  line 4   /outputs/       matched nothing\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(LargeUploadWarning(s), "");
}

// Sampling is off because the root does not exist. No Included call names data or .venv, so their
// sizes must come from the file paths. The total is 1 GiB + 300 MiB + 1 byte, shown as 1.3 GiB,
// and top.txt appears under no directory.
TEST(Survey, NoIgnoreFileAndALargeUpload) {
  ignore::Matcher none;
  SurveyBuilder b("/nonexistent", none, /*sampleContent=*/false);
  b.Included("", true, false, 0);
  b.Included("data/a.bin", false, true, kLargeUpload);
  b.Included(".venv/lib.so", false, true, 300 << 20);
  b.Included("top.txt", false, true, 1);
  WorkdirSurvey s = b.Finish();
  std::string report = RenderSurvey(s, ".");
  EXPECT_NE(report.find("No .nimbrelignore in the workdir: everything in it would be uploaded.\n"), std::string::npos)
      << report;
  EXPECT_EQ(LargeUploadWarning(s),
            "The workdir holds 1.3 GiB to upload, more than 1 GiB. Largest directories: data/ (1.0 GiB), "
            ".venv/ (300.0 MiB). List what the job does not need in .nimbrelignore (same syntax as .gitignore) to "
            "leave it out; --dry-run shows what would be sent.");
}

TEST(Survey, WithoutRulesTheWalkIsLeftAlone) {
  // No ignore file: no exclusion at all, so the archive is what it always was.
  EXPECT_FALSE(ExcludeByRules(std::make_shared<const ignore::Matcher>()));
  // The pattern matches everything, which makes the exemption visible: the ignore file in the root
  // is kept, one in a subdirectory is not.
  auto rules = std::make_shared<const ignore::Matcher>(ignore::Matcher::Parse("*\n"));
  auto exclude = ExcludeByRules(rules);
  ASSERT_TRUE(exclude);
  EXPECT_TRUE(exclude("train.py", false));
  EXPECT_FALSE(exclude(".nimbrelignore", false));  // the rules always travel with the workdir
  EXPECT_TRUE(exclude("sub/.nimbrelignore", false));
}

// Names and rules come from the file system: an escape sequence or a line
// break in them must not reach the terminal as such.
TEST(Survey, ShowsNamesAndRulesEscaped) {
  // The second rule starts with U+202E, which reverses the direction of the text after it. The
  // literal is split there because the "e" of "evil" is a hex digit and would otherwise be read as
  // part of the \xae escape.
  auto rules = ignore::Matcher::Parse(
      "bad\x1b[2J\n\xe2\x80\xae"
      "evil\n");
  SurveyBuilder b("/nonexistent", rules, /*sampleContent=*/false);
  b.Included("", true, false, 0);
  b.Included(".nimbrelignore", false, true, 10);
  // Printed raw, this name would start a line of its own that looks like a log message.
  b.Included("a\nINFO: fake", false, true, 1000);
  // Printed raw, this sequence would set the terminal's window title.
  b.Included("b\x1b]0;title\x07", false, true, 500);
  std::string report = RenderSurvey(b.Finish(), "w\rk");
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
  EXPECT_EQ(report.find('\r'), std::string::npos) << report;
  EXPECT_EQ(report.find("\nINFO: fake"), std::string::npos) << report;
  EXPECT_EQ(report.find("\xe2\x80\xae"), std::string::npos) << report;
  // Escaping keeps the names recognisable: a line break shows as a backslash and n, a control byte
  // as \x and two hex digits.
  EXPECT_NE(report.find("a\\nINFO: fake"), std::string::npos) << report;
  EXPECT_NE(report.find("b\\x1b]0;title\\x07"), std::string::npos) << report;
  EXPECT_NE(report.find("line 1   bad\\x1b[2J"), std::string::npos) << report;
  EXPECT_NE(report.find("Would upload w\\rk:"), std::string::npos) << report;
}

// Commas go in every three digits from the right, and none is put in front of 999.
TEST(Survey, GroupsDigits) {
  EXPECT_EQ(GroupDigits(0), "0");
  EXPECT_EQ(GroupDigits(999), "999");
  EXPECT_EQ(GroupDigits(1000), "1,000");
  EXPECT_EQ(GroupDigits(1234567), "1,234,567");
}

// The dry run's walk feeds the scanner: what .nimbrelignore leaves out is not
// uploaded, so it is not named.
TEST(Survey, WarnsAboutCredentialsOnlyWhenUploaded) {
  nimbrel::testing::TempDir tmp;
  tmp.Write("train.py", "print(1)\n");
  tmp.Write(".env", "TOKEN=1\n");
  tmp.Write("secrets/.netrc", "machine x login y password z\n");
  tmp.Write("deploy/.git-credentials", "https://u:p@example.invalid\n");
  // Of the three credential-like files, the rules leave out .env directly and secrets/.netrc
  // through its directory. Only the one in deploy would be uploaded.
  tmp.Write(".nimbrelignore", ".env\nsecrets/\n");
  std::ostringstream out, err;
  logger::StreamLogger log(out, err, false);
  auto survey = DescribeUpload(tmp.path().string(), log);
  ASSERT_TRUE(survey.has_value()) << survey.error();
  EXPECT_THAT(err.str(), HasSubstr("The upload holds a file that may contain credentials: "
                                   "deploy/.git-credentials. It is uploaded"));
  // No message on this stream may contain ".env" or "netrc" at all, since the search covers the
  // whole output and not only the warning.
  EXPECT_EQ(err.str().find(".env"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("netrc"), std::string::npos) << err.str();

  tmp.Write(".nimbrelignore", ".env\nsecrets/\ndeploy/\n");
  // A fresh stream, because the first one still holds the warning from the earlier run.
  std::ostringstream quiet;
  logger::StreamLogger quietLog(out, quiet, false);
  ASSERT_TRUE(DescribeUpload(tmp.path().string(), quietLog).has_value());
  EXPECT_THAT(quiet.str(), IsEmpty());
}

}  // namespace
}  // namespace nimbrel::launch
