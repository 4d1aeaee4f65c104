// cli update: replaces the program's file with the latest release for this
// operating system and processor, keeping the old file as "<path>.bak".
//
// Nothing is installed unchecked: the release's detached Ed25519 signature
// ("<url>.sig") must verify against the public key built into the program,
// or the download is discarded and nothing on disk changes. The download is
// staged beside the program ("nimbrel-new-*" in the same directory) so that
// the final rename stays on one file system; only when that directory cannot
// take a new file is it staged in the temporary directory. The staged file is
// removed on every way out, an interrupt included.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "cmd/clicmd/clicmd.h"
#include "pkg/buildinfo/buildinfo.h"
#include "pkg/http/http.h"
#include "pkg/launch/archive.h"
#include "pkg/release/release.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::clicmd {
namespace {

namespace fs = std::filesystem;

std::string errnoText(int err) { return std::strerror(err); }

// The path of the running program's file as the operating system reports it.
Result<fs::path> runningExecutable() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail("the path does not fit");
  buf.resize(std::strlen(buf.c_str()));
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ec.message());
  return p;
#endif
}

fs::path tempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

// The failure of a step of the update: an error log line with the request
// id, and the "Error: " line on standard output (shown by the framework).
struct Reporter {
  Outcome operator()(const std::string& logged, const std::string& printed) const {
    return LogAndPrintFailure(logged, printed);
  }
  Outcome operator()(const std::string& message) const { return (*this)(message, message); }
};

// An open staged file. The TempArchive guard removes it on every way out and
// before an interrupt ends the process.
struct Staged {
  int fd = -1;
  std::unique_ptr<launch::TempArchive> guard;
  ~Staged() {
    if (fd >= 0) ::close(fd);
  }
  const std::string& Path() const { return guard->Path(); }
};

// Makes "nimbrel-new-XXXXXX" in the first directory that takes it.
Result<std::unique_ptr<Staged>> stage(const std::vector<fs::path>& dirs, logger::Logger& log) {
  std::string lastError = "no directory to stage the download in";
  for (const auto& dir : dirs) {
    std::string pattern = (dir / "nimbrel-new-XXXXXX").string();
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      lastError = fmt::format("{}: {}", pattern, errnoText(errno));
      log.Debug(fmt::format("Cannot stage the download in {}: {}", dir.string(), errnoText(errno)));
      continue;
    }
    auto s = std::make_unique<Staged>();
    s->fd = fd;
    s->guard = std::make_unique<launch::TempArchive>(pattern, log);
    s->guard->WatchInterrupts();
    log.Debug(fmt::format("Staging the download at {}", pattern));
    return s;
  }
  return Fail(lastError);
}

// A short body read whole, refusing more than `limit` bytes.
struct Fetched {
  int status = 0;
  std::string body;
};
Result<Fetched> fetchSmall(const std::string& url, std::size_t limit) {
  http::Request req;
  req.url = url;
  Fetched f;
  bool tooLarge = false;
  auto res = http::Stream(
      req, [](const http::Response& head) { return head.status == 200; },
      [&](std::string_view chunk) {
        if (f.body.size() + chunk.size() > limit) {
          tooLarge = true;
          return false;
        }
        f.body.append(chunk);
        return true;
      });
  if (tooLarge) return Fail(fmt::format("larger than {} bytes", limit));
  if (!res) return Fail(res.error());
  f.status = res->status;
  return f;
}

}  // namespace

UpdateSettings DefaultUpdateSettings() {
  UpdateSettings s;
  s.os = std::string(release::OSName());
  s.arch = std::string(release::ArchName());
  s.downloadURL = release::DownloadURL(buildinfo::ReleaseBaseURL, s.os, s.arch);
  s.publicKey = std::string(buildinfo::UpdatePublicKey);
  return s;
}

std::error_code renameFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

Outcome Update(iostreams::IOStreams& io, const UpdateSettings& settings) {
  auto& log = io.Log();
  const Reporter fail;
  log.Debug("Running cli update command");
  log.Debug(fmt::format("Download URL: {}", settings.downloadURL));

  // Without a key nothing can be verified, so nothing is downloaded.
  if (settings.publicKey.empty()) {
    return fail(
        "Cannot update: this build has no release public key (NIMBREL_RELEASE_PUBKEY), so a download could not "
        "be verified");
  }
  if (auto key = release::DecodeBase64(settings.publicKey); !key || key->size() != 32) {
    return fail("Cannot update: this build's release public key is not base64 of a 32-byte Ed25519 key");
  }

  io.Out << fmt::format("Downloading latest version for {}/{}...\n", settings.os, settings.arch) << std::flush;

  fs::path exe = settings.executable;
  if (exe.empty()) {
    auto found = runningExecutable();
    if (!found) {
      return fail(fmt::format("Failed to determine current executable path: {}", found.error()));
    }
    exe = *found;
  }
  std::error_code ec;
  exe = fs::absolute(exe, ec);
  if (ec) return fail(fmt::format("Failed to get absolute path: {}", ec.message()));

  std::vector<fs::path> stageDirs = settings.stageDirs;
  if (stageDirs.empty()) stageDirs = {exe.parent_path(), tempDirectory()};
  auto staged = stage(stageDirs, log);
  if (!staged) return fail(fmt::format("Failed to create temporary file: {}", staged.error()));
  Staged& file = **staged;

  // The release, straight into the staged file.
  http::Request req;
  req.url = settings.downloadURL;
  std::optional<int> writeError;
  auto res = http::Stream(
      req, [](const http::Response& head) { return head.status == 200; },
      [&](std::string_view chunk) {
        while (!chunk.empty()) {
          ssize_t n = ::write(file.fd, chunk.data(), chunk.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            writeError = errno;
            return false;
          }
          chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      });
  if (writeError) return fail(fmt::format("Failed to write downloaded content: {}", errnoText(*writeError)));
  if (!res) return fail(fmt::format("Failed to download new version: {}", res.error()));
  if (res->status != 200) {
    return fail(fmt::format("Failed to download new version. Status code: {}", res->status),
                fmt::format("Failed to download new version. Server returned status code: {}", res->status));
  }
  // On disk in full before it can replace the program.
  if (::fsync(file.fd) != 0) return fail(fmt::format("Failed to write downloaded content: {}", errnoText(errno)));
  int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) return fail(fmt::format("Failed to write downloaded content: {}", errnoText(errno)));

  std::string sigURL = settings.downloadURL + ".sig";
  log.Debug(fmt::format("Signature URL: {}", sigURL));
  auto sig = fetchSmall(sigURL, release::kMaxSignatureFileSize);
  if (!sig) return fail(fmt::format("Failed to download signature: {}", sig.error()));
  if (sig->status != 200) {
    return fail(fmt::format("Failed to download signature. Status code: {}", sig->status),
                fmt::format("Failed to download signature. Server returned status code: {}", sig->status));
  }
  if (auto ok = release::VerifyFile(settings.publicKey, file.Path(), sig->body); !ok) {
    return fail(fmt::format("Refusing to install the download: {}; nothing was changed", ok.error()));
  }
  log.Debug("Signature verified");

  if (::chmod(file.Path().c_str(), 0755) != 0) {
    return fail(fmt::format("Failed to make temporary file executable: {}", errnoText(errno)));
  }

  log.Debug(fmt::format("Current executable path: {}", exe.string()));
  io.Out << fmt::format("Current executable location: {}\n", exe.string()) << std::flush;

  // From the backup to the end, an interrupt waits: stopping between the two
  // renames would leave no program at its path.
  launch::HoldInterrupts hold;
  const RenameFn rename = settings.rename ? settings.rename : RenameFn(renameFile);
  fs::path backup = exe;
  backup += ".bak";
  if (auto e = rename(exe, backup)) return fail(fmt::format("Failed to create backup: {}", e.message()));
  log.Debug(fmt::format("Created backup at: {}", backup.string()));
  io.Out << fmt::format("Created backup at: {}\n", backup.string()) << std::flush;

  if (auto e = rename(file.Path(), exe)) {
    // More lines follow each failure here, so they are shown on the way.
    cli::Show(io, fail(fmt::format("Failed to install new version: {}", e.message())).error());
    if (auto r = rename(backup, exe)) {
      cli::Show(io, fail(fmt::format("Failed to restore backup: {}", r.message())).error());
      io.Out << fmt::format("Please manually restore from backup at: {}\n", backup.string()) << std::flush;
    } else {
      io.Out << "Restored original executable from backup.\n" << std::flush;
    }
    return Reported();
  }
  io.Out << "Successfully updated to the latest version!\n" << std::flush;
  return {};
}

std::unique_ptr<cli::Command> newUpdateCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "update";
  cmd->Short = "Update the CLI to the latest version";
  cmd->Long = "Downloads and installs the latest version of the Nimbrel CLI";
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) { return Update(c.IO(), DefaultUpdateSettings()); };
  return cmd;
}

}  // namespace nimbrel::clicmd
