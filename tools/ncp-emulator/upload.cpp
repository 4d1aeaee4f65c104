/*
 * Reads a multipart form through two callbacks that the HTTP library calls in turn: one at the
 * start of each part, one for each piece of its content. They share the current part name, a flag
 * for the archive and its file descriptor. Either one stops the reading by setting error and
 * returning false.
 */
#include "tools/ncp-emulator/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbrel::emulator {

namespace {

// Together these two limits cap the field values held in memory at 64 times 1 MiB, or 64 MiB.
constexpr size_t kMaxFieldBytes = 1 << 20;
constexpr size_t kMaxFields = 64;

}  // namespace

Result<Upload> ReadUpload(const httplib::Request& req, const httplib::ContentReader& reader,
                          const std::filesystem::path& archivePath) {
  if (!req.is_multipart_form_data()) return Fail("the request must be a multipart/form-data form");
  Upload upload;
  std::string error;
  std::string current;  // name of the part being read
  bool inArchive = false;
  int fd = -1;

  bool ok = reader(
      [&](const httplib::MultipartFormData& part) {
        current = part.name;
        inArchive = false;
        if (part.name == "zip_file") {
          // The descriptor stays open until the whole form is read, so a second archive part is
          // noticed here before it could truncate the first.
          if (fd >= 0 || !upload.archive.empty()) {
            error = "the form holds more than one zip_file part";
            return false;
          }
          fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0) {
            error = fmt::format("cannot store the upload: {}", std::strerror(errno));
            return false;
          }
          upload.archive = archivePath;
          inArchive = true;
          return true;
        }
        // Tested before the insertion: with 64 names stored, the next plain part is refused.
        if (upload.fields.size() >= kMaxFields) {
          error = "the form has too many fields";
          return false;
        }
        upload.fields[part.name];  // present even when empty
        return true;
      },
      [&](const char* data, size_t len) {
        if (inArchive) {
          while (len > 0) {
            ssize_t n = ::write(fd, data, len);
            if (n < 0) {
              if (errno == EINTR) continue;
              error = fmt::format("cannot store the upload: {}", std::strerror(errno));
              return false;
            }
            data += n;
            len -= static_cast<size_t>(n);
            upload.archiveBytes += n;
          }
          return true;
        }
        // Content may arrive in several pieces, so it is appended, and the limit applies to the
        // sum: exactly 1048576 bytes pass, one more fails.
        std::string& value = upload.fields[current];
        if (value.size() + len > kMaxFieldBytes) {
          error = fmt::format("form field \"{}\" is larger than {} bytes", current, kMaxFieldBytes);
          return false;
        }
        value.append(data, len);
        return true;
      });
  // Closes the file on success and failure alike; a close error is reported only if no earlier one
  // explains the failure.
  if (fd >= 0 && ::close(fd) != 0 && error.empty()) {
    error = fmt::format("cannot store the upload: {}", std::strerror(errno));
  }
  // Checked before ok, because a callback that stops the reader also makes ok false, and its own
  // reason says more.
  if (!error.empty()) return Fail(error);
  if (!ok) return Fail("the upload was cut short");
  return upload;
}

}  // namespace nimbrel::emulator
