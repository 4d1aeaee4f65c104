/*
 * Unpacks a zip archive entry by entry with libarchive, reading from one handle and writing to
 * disk through another. Each entry's name, kind and link target are checked before anything of it
 * is written, and its path is then rewritten to lie under the resolved destination. The first
 * refusal or error ends the work, and the handles and the thread's locale are restored or freed on
 * every way out.
 */
#include "tools/ncp-emulator/unzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::emulator {

namespace {

namespace fs = std::filesystem;

// Deleters for unique_ptr, so that each early return in UnpackZip frees its handles.
struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Zip names marked UTF-8 reach us through the thread's character set: in the
// "C" locale libarchive cannot convert them and hands out no name at all, so a
// workdir with a file named, say, café.txt would be refused. Unpacking runs in
// C.UTF-8, where such names come through as the bytes they are.
class Utf8Names {
 public:
  Utf8Names() {
    // Created once and kept for the life of the process. Where the system has no C.UTF-8 this is
    // null, and the thread simply keeps its own locale.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // uselocale changes the calling thread only, so other workers are unaffected; the object must
    // be destroyed on the thread that made it.
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  // A copy would restore the previous locale a second time, possibly too early.
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  // Null means that nothing was switched and nothing needs restoring.
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// Splits at slashes and drops empty and "." parts but keeps "..": "a//./b/" gives "a" and "b". The
// views point into path, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t pos = path.find('/', start);
    if (pos == std::string_view::npos) pos = path.size();
    std::string_view part = path.substr(start, pos - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = pos + 1;
  }
  return out;
}

// The name must stay below the destination: relative, without "..".
Result<std::string> checkName(std::string_view name) {
  if (name.empty()) return Fail("an entry has an empty name");
  if (name.front() == '/') return Fail(fmt::format("archive entry \"{}\" has an absolute path", name));
  auto parts = components(name);
  std::string clean;
  for (auto part : parts) {
    // Refused wherever it stands, even in "a/../b", which would stay inside. Names that pass are
    // normalised: "./a//b" becomes "a/b", and "./" becomes an empty string.
    if (part == "..") return Fail(fmt::format("archive entry \"{}\" would land outside the job directory", name));
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  return clean;
}

// A link may climb with leading ".." no higher than its own directory's depth and
// must only descend after that, so neither the text nor other links in the
// archive can make it lead out of the destination.
Result<> checkLinkTarget(std::string_view name, std::string_view cleanName, std::string_view target) {
  auto outside = [&] {
    return Fail(fmt::format("archive entry \"{}\" is a link to \"{}\", outside the job directory", name, target));
  };
  if (target.empty() || target.front() == '/') return outside();
  // cleanName must not be empty, or the subtraction would wrap around; UnpackZip skips such
  // entries beforehand. For "a/b/link" the depth is 2, so "../../x" is accepted and "../../../x"
  // is refused.
  size_t depth = components(cleanName).size() - 1;
  size_t ups = 0;
  bool descending = false;
  for (auto part : components(target)) {
    if (part == "..") {
      // In "x/../y" the part x may itself be a link, and ".." would then climb from wherever that
      // leads, so the text alone could not settle the target.
      if (descending) return outside();
      ++ups;
    } else {
      descending = true;
    }
  }
  if (ups > depth) return outside();
  return {};
}

}  // namespace

// Entries written before a later one is refused stay on disk, so after a failure the caller has a
// partly filled directory to discard.
Result<UnpackStats> UnpackZip(const fs::path& archivePath, const fs::path& destination) {
  std::error_code ec;
  // The destination must already exist. Links in its own path are resolved here because the
  // writer's symlink check covers the full path and would otherwise object to them.
  fs::path root = fs::canonical(destination, ec);
  if (ec) return Fail(fmt::format("cannot use job directory {}: {}", destination.string(), ec.message()));

  Utf8Names names;
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  archive_read_support_format_zip(in.get());
  archive_read_support_filter_none(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Fail(fmt::format("the uploaded workdir is not a zip archive: {}", archive_error_string(in.get())));
  }
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  // Entry paths are made absolute below, so ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS cannot be added
  // to these options: it would refuse every entry.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  UnpackStats stats;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's error codes are negative and grow worse downwards: a warning (-20) passes,
    // while failed (-25) and fatal (-30) stop the unpacking. The checks below use the same limit.
    if (r < ARCHIVE_WARN) {
      return Fail(fmt::format("the uploaded workdir archive is damaged: {}", archive_error_string(in.get())));
    }
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) {
      const char* why = archive_error_string(in.get());
      return Fail(fmt::format("an entry's name cannot be read: {}", why ? why : "unknown character set"));
    }
    // Copied because the entry's path is replaced further down, while later messages still quote
    // the name from the archive.
    std::string name = rawName;
    auto clean = checkName(name);
    if (!clean) return Fail(clean.error());
    if (clean->empty()) continue;  // "./" itself

    if (archive_entry_hardlink(entry) != nullptr) {
      return Fail(fmt::format("archive entry \"{}\" is a hard link, which job uploads do not allow", name));
    }
    auto type = archive_entry_filetype(entry);
    // A mode of 04755 becomes 0755; a directory with 0555 becomes 0755 through the line below.
    auto mode = archive_entry_perm(entry) & 0777;  // never set-id bits from an upload
    if (type == AE_IFDIR) {
      mode |= 0700;  // the emulator must be able to fill and later remove it
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (auto ok = checkLinkTarget(name, *clean, target ? target : ""); !ok) return Fail(ok.error());
    } else if (type != AE_IFREG) {
      return Fail(fmt::format("archive entry \"{}\" is not a file, directory or link", name));
    }
    archive_entry_set_perm(entry, mode);
    std::string full = (root / *clean).string();
    archive_entry_set_pathname(entry, full.c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return Fail(fmt::format("cannot unpack \"{}\": {}", name, archive_error_string(out.get())));
    }
    // Links and directories are complete once their header is written; only regular files have
    // content to copy.
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // The block belongs to the reader and is valid only until the next read, so it is written
        // out at once, at the offset it came with.
        r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          return Fail(fmt::format("cannot read \"{}\" from the archive: {}", name, archive_error_string(in.get())));
        }
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN) {
          return Fail(fmt::format("cannot write \"{}\": {}", name, archive_error_string(out.get())));
        }
        stats.bytes += static_cast<int64_t>(size);
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Fail(fmt::format("cannot finish \"{}\": {}", name, archive_error_string(out.get())));
    }
    if (type != AE_IFDIR) ++stats.files;
  }
  // Directory times and modes are applied only at close, after their contents are in place, so
  // this result counts too. Even a warning is an error here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Fail(fmt::format("cannot finish unpacking: {}", archive_error_string(out.get())));
  }
  return stats;
}

}  // namespace nimbrel::emulator
