/*
 * Turns the decisions of an archive walk into totals, rankings, per-rule tallies and a size
 * estimate, then into text for the terminal. Included and Excluded add up entry by entry; Included
 * also reads a sample of file content where it can. What could not be sampled waits per extension
 * until Finish, which prices it, ranks the directories and moves the survey out, so Finish must be
 * the last call and run once. Rule numbers passed in must come from the matcher given to the
 * constructor, since they index its rules.
 */
#include "pkg/launch/survey.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "pkg/launch/progress.h"
#include "lib/strutil/strutil.h"
#include "pkg/ziputil/compressible.h"

namespace nimbrel::launch {
namespace {

constexpr std::size_t kSampleBytes = 64 * 1024;              // read from one file at most
// Checked before a file is read, so the last sample may overshoot it by just under 64 KiB. Sixteen
// full samples use it up.
constexpr std::uint64_t kExtensionBudget = 1024 * 1024;      // sampled per extension at most
constexpr double kUnknownRatio = 0.5;                        // an extension no sample could be read for
constexpr std::size_t kLargest = 10;
constexpr std::size_t kLargestDirs = 5;

// A zip entry's headers besides its name: local header, central directory
// record, data descriptor and the extra fields for times and Unix owners.
std::uint64_t entryOverhead(std::string_view name) { return 110 + 2 * name.size(); }

// Looks at the last path component only and lowers ASCII letters, so "a.d/X.tar.GZ" gives "gz".
// "a.d/README" and ".bashrc" give an empty string, and such files share one sample group.
std::string extensionOf(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(base.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Deflated size of `data` at the archiver's level; 0 when zlib fails.
std::uint64_t deflatedSize(const unsigned char* data, std::size_t size) {
  z_stream zs{};
  // Negative window bits ask zlib for raw deflate without its own header and checksum, the form a
  // zip entry holds.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  // deflateBound sizes the buffer for the worst case, so the single Z_FINISH call below can
  // complete; any other outcome is reported as 0.
  std::vector<unsigned char> out(deflateBound(&zs, static_cast<uLong>(size)));
  zs.next_in = const_cast<unsigned char*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::uint64_t n = zs.total_out;
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? n : 0;
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return GroupDigits(n) + " " + std::string(n == 1 ? one : many);
}

std::string bytesText(std::uint64_t n) { return FormatBytes(static_cast<std::int64_t>(n)); }

// File names and rule text come from the file system: a name may hold an
// escape sequence or a line break, which would draw on the terminal or fake a
// line of the survey. They are shown escaped.
std::string shown(std::string_view text) { return strutil::EscapeControls(text); }

}  // namespace

std::string GroupDigits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits left are a multiple of three: 1234567 gets one at i = 1 (six
    // left) and i = 4 (three left). The test on i keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

SurveyBuilder::SurveyBuilder(std::string root, const ignore::Matcher& matcher, bool sampleContent)
    : root_(std::move(root)), sampleContent_(sampleContent) {
  survey_.hasIgnoreFile = !matcher.Empty();
  // Same order as the matcher's rules, so a rule's number is also the index of its tally.
  for (const ignore::Rule& r : matcher.Rules()) survey_.rules.push_back(RuleTally{.rule = r});
}

void SurveyBuilder::Included(std::string_view rel, bool isDir, bool isFile, std::uint64_t bytes, int rule) {
  // The usual -1 for "no rule" fails the first test; a number past the end is ignored too.
  if (rule >= 0 && static_cast<std::size_t>(rule) < survey_.rules.size()) {
    RuleTally& t = survey_.rules[static_cast<std::size_t>(rule)];
    (isDir ? t.dirs : t.files) += 1;
    t.bytes += bytes;
  }
  // The root has an empty relative path and is counted under the name "./". A directory adds
  // nothing to the estimate beyond this overhead.
  estimate_ += entryOverhead(rel.empty() ? "./" : rel);
  if (isDir) {
    ++survey_.dirs;
    return;
  }
  ++survey_.files;
  survey_.bytes += bytes;
  // Content at any depth goes to the first component: "a/b/c.txt" adds to "a". Files right in the
  // root have no slash and belong to no directory here.
  if (std::size_t slash = rel.find('/'); slash != std::string_view::npos) {
    std::string top(rel.substr(0, slash));
    auto it = std::find_if(topDirs_.begin(), topDirs_.end(), [&](const auto& d) { return d.first == top; });
    if (it == topDirs_.end()) {
      topDirs_.emplace_back(std::move(top), bytes);
    } else {
      it->second += bytes;
    }
  }
  auto& largest = survey_.largestFiles;
  // The list stays sorted, largest first, and never keeps more than kLargest items. Once full, a
  // file must beat the last one to enter; upper_bound places equal sizes after those already
  // there, so the earlier file wins a tie.
  if (largest.size() < kLargest || bytes > largest.back().bytes) {
    auto at = std::upper_bound(largest.begin(), largest.end(), bytes,
                               [](std::uint64_t b, const SizedPath& p) { return b > p.bytes; });
    largest.insert(at, SizedPath{std::string(rel.empty() ? "." : rel), bytes});
    if (largest.size() > kLargest) largest.pop_back();
  }
  // With sampling off, regular files take the other branch as well and count at full size, so the
  // estimate then assumes no compression.
  if (isFile && sampleContent_) {
    sample(rel, bytes);
  } else {
    estimate_ += bytes;  // a link's target text, stored
  }
}

void SurveyBuilder::sample(std::string_view rel, std::uint64_t bytes) {
  if (bytes == 0) return;
  if (ziputil::HasCompressedExtension(rel)) {
    estimate_ += bytes;  // stored as it is
    return;
  }
  std::string ext = extensionOf(rel);
  auto it = std::find_if(extensions_.begin(), extensions_.end(), [&](const auto& e) { return e.first == ext; });
  if (it == extensions_.end()) {
    extensions_.emplace_back(ext, ExtensionSample{});
    it = std::prev(extensions_.end());
  }
  ExtensionSample& s = it->second;
  // Past the budget the file is not opened; its size is only noted, and Finish applies the
  // extension's ratio.
  if (s.sampled >= kExtensionBudget) {
    s.unsampledBytes += bytes;
    return;
  }
  std::string path = rel.empty() ? root_ : root_ + "/" + std::string(rel);
  // The file may have changed since the walk saw it: O_NOFOLLOW refuses a link now in its place,
  // and O_NONBLOCK keeps the open from hanging on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kSampleBytes)));
  std::size_t got = 0;
  if (fd >= 0) {
    // A read may return less than asked, so it repeats until the buffer is full. End of file or an
    // error stops it, and the bytes read so far still serve as the sample.
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  std::uint64_t deflated = got > 0 ? deflatedSize(buf.data(), got) : 0;
  // Zero covers a failed open, nothing read and a zlib failure alike; the file is then priced by
  // ratio in Finish.
  if (deflated == 0) {
    s.unsampledBytes += bytes;
    return;
  }
  // These files stay out of the extension's totals, so they neither worsen its ratio nor use up
  // its budget.
  if (bytes >= kSampleBytes && ziputil::LooksIncompressible(buf.data(), got)) {
    estimate_ += bytes;  // the archiver stores it
    return;
  }
  s.sampled += got;
  s.deflated += deflated;
  // Scales the sample to the whole file: 1,000,000 bytes whose 65,536-byte sample deflates to
  // 16,384 add 250,000.
  estimate_ += static_cast<std::uint64_t>(static_cast<double>(bytes) * static_cast<double>(deflated) /
                                          static_cast<double>(got));
}

// Touches only the rule's tally; left-out content never enters the totals or the estimate.
void SurveyBuilder::Excluded(int rule, std::uint64_t files, std::uint64_t dirs, std::uint64_t bytes) {
  if (rule < 0 || static_cast<std::size_t>(rule) >= survey_.rules.size()) return;
  RuleTally& t = survey_.rules[static_cast<std::size_t>(rule)];
  t.files += files;
  t.dirs += dirs;
  t.bytes += bytes;
}

WorkdirSurvey SurveyBuilder::Finish() {
  std::uint64_t estimate = estimate_ + 22;  // the end-of-directory record
  for (const auto& [ext, s] : extensions_) {
    // With 1,000,000 bytes sampled down to 250,000 the ratio is 0.25, so 4,000,000 unsampled bytes
    // add 1,000,000.
    double ratio = s.sampled > 0 ? static_cast<double>(s.deflated) / static_cast<double>(s.sampled) : kUnknownRatio;
    estimate += static_cast<std::uint64_t>(static_cast<double>(s.unsampledBytes) * ratio);
  }
  survey_.compressedEstimate = estimate;
  std::sort(topDirs_.begin(), topDirs_.end(), [](const auto& a, const auto& b) {
    // Equal sizes fall back to name order, so the result does not depend on the order of the walk.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (std::size_t i = 0; i < topDirs_.size() && i < kLargestDirs; ++i)
    survey_.largestDirs.push_back(SizedPath{topDirs_[i].first + "/", topDirs_[i].second});
  return std::move(survey_);
}

std::string RenderSurvey(const WorkdirSurvey& s, const std::string& workdir) {
  std::string out = "Dry run: nothing was packed or sent.\n";
  out += fmt::format("Would upload {}: {} and {}, {} (about {} packed)\n", shown(workdir),
                     plural(s.files, "file", "files"), plural(s.dirs, "directory", "directories"),
                     bytesText(s.bytes), bytesText(s.compressedEstimate));
  if (!s.largestFiles.empty()) {
    out += "Largest files:\n";
    std::size_t width = 0;
    for (const auto& f : s.largestFiles) width = std::max(width, bytesText(f.bytes).size());
    for (const auto& f : s.largestFiles)
      out += fmt::format("  {:>{}}  {}\n", bytesText(f.bytes), width, shown(f.path));
  }
  if (!s.hasIgnoreFile) {
    out += fmt::format("No {} in the workdir: everything in it would be uploaded.\n", ignore::kFileName);
    return out;
  }
  out += fmt::format("{} rules:\n", ignore::kFileName);
  std::size_t width = 0;
  // Measured on the escaped text, because that is what gets padded below; the raw length could be
  // shorter and break the column.
  for (const auto& t : s.rules) width = std::max(width, shown(t.rule.text).size());
  for (const auto& t : s.rules) {
    std::string what;
    // Needs a survey made with measureExcluded on: without it SurveyWorkdir does not report
    // left-out paths, and their rules would land here too.
    if (t.files == 0 && t.dirs == 0) {
      what = "matched nothing";
    } else {
      std::string counted = plural(t.files, "file", "files");
      if (t.dirs > 0) counted += (t.files > 0 ? " in " : "") + plural(t.dirs, "directory", "directories");
      // Replaces the text built above when there are no files: two directories read "2 empty
      // directories", while three files and one directory read "3 files in 1 directory".
      if (t.files == 0) counted = plural(t.dirs, "empty directory", "empty directories");
      what = fmt::format("{} {}, {}", t.rule.negated ? "took back" : "left out", counted, bytesText(t.bytes));
    }
    out += fmt::format("  line {:<3} {:<{}}  {}\n", t.rule.line, shown(t.rule.text), width, what);
  }
  return out;
}

std::string LargeUploadWarning(const WorkdirSurvey& s) {
  // Compares the uncompressed content, not the packed estimate; exactly 1 GiB gives no warning.
  if (s.bytes <= kLargeUpload) return {};
  std::string dirs;
  for (const auto& d : s.largestDirs) {
    if (!dirs.empty()) dirs += ", ";
    dirs += fmt::format("{} ({})", shown(d.path), bytesText(d.bytes));
  }
  // The leading space joins this sentence to the one before; without directories it drops out
  // whole.
  std::string largest = dirs.empty() ? "" : " Largest directories: " + dirs + ".";
  return fmt::format(
      "The workdir holds {} to upload, more than 1 GiB.{} List what the job does not need in {} (same syntax "
      "as .gitignore) to leave it out; --dry-run shows what would be sent.",
      bytesText(s.bytes), largest, ignore::kFileName);
}

}  // namespace nimbrel::launch
