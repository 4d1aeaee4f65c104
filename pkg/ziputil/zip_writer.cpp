#include "pkg/ziputil/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <memory>

namespace nimbrel::ziputil {
namespace {

// Output goes to the file in blocks of this size.
constexpr int kBlockSize = 64 * 1024;

bool isAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool isValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// libarchive marks a non-ASCII name as UTF-8 (zip flag bit 11) when the calling
// thread's character set is UTF-8, and writes it unmarked otherwise. Names are
// bytes on Unix: mark exactly the ones that are valid UTF-8, whatever locale the
// process runs in, so that unzip tools show them right and never choke on them.
class ScopedNameLocale {
 public:
  explicit ScopedNameLocale(bool utf8) {
    static locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    static locale_t cLocale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    locale_t want = utf8 ? utf8Locale : cLocale;
    if (want != static_cast<locale_t>(nullptr)) previous_ = uselocale(want);
  }
  ~ScopedNameLocale() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  ScopedNameLocale(const ScopedNameLocale&) = delete;
  ScopedNameLocale& operator=(const ScopedNameLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd), a_(archive_write_new()) {}

ZipWriter::~ZipWriter() {
  if (a_ != nullptr) archive_write_free(a_);
}

std::string ZipWriter::lastError() const {
  const char* msg = archive_error_string(a_);
  return msg != nullptr ? msg : "unknown archive error";
}

Result<void> ZipWriter::Open() {
  if (a_ == nullptr) return Fail("out of memory");
  if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a_, kBlockSize) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
      archive_write_open_fd(a_, fd_) != ARCHIVE_OK) {
    return Fail(lastError());
  }
  return {};
}

Result<void> ZipWriter::writeHeader(const std::string& name, const struct stat& st,
                                    const std::string* linkTarget) {
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new2(a_));
  if (!e) return Fail("out of memory");
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_mode(e.get(), st.st_mode);
  archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (linkTarget != nullptr) {
    archive_entry_set_symlink(e.get(), linkTarget->c_str());
  } else if (S_ISREG(st.st_mode)) {
    archive_entry_set_size(e.get(), st.st_size);
  }
  bool nonAscii = !isAscii(name) || (linkTarget != nullptr && !isAscii(*linkTarget));
  bool utf8 = nonAscii && isValidUtf8(name) && (linkTarget == nullptr || isValidUtf8(*linkTarget));
  ScopedNameLocale locale(utf8);
  int rc = archive_write_header(a_, e.get());
  // ARCHIVE_WARN: written, with a note (for example a name that could not be converted).
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(lastError());
  return {};
}

Result<void> ZipWriter::AddDirectory(const std::string& name, const struct stat& st) {
  archive_write_zip_set_compression_store(a_);
  return writeHeader(name, st, nullptr);
}

Result<void> ZipWriter::AddSymlink(const std::string& name, const struct stat& st,
                                   const std::string& target) {
  archive_write_zip_set_compression_store(a_);
  return writeHeader(name, st, &target);
}

Result<void> ZipWriter::BeginFile(const std::string& name, const struct stat& st, bool store) {
  if (store) {
    archive_write_zip_set_compression_store(a_);
  } else {
    archive_write_zip_set_compression_deflate(a_);
  }
  return writeHeader(name, st, nullptr);
}

Result<void> ZipWriter::WriteData(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    la_ssize_t n = archive_write_data(a_, p, size);
    if (n < 0) return Fail(lastError());
    if (n == 0) break;  // past the entry's declared size: the rest is dropped
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> ZipWriter::Finish() {
  if (archive_write_close(a_) != ARCHIVE_OK) return Fail(lastError());
  return {};
}

}  // namespace nimbrel::ziputil
