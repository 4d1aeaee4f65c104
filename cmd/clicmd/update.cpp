// cli update: replaces the program's file with the latest release for this
// operating system and processor, keeping the old file as "<path>.bak".
//
// Nothing is installed unchecked: the release's detached Ed25519 signature
// ("<url>.sig") must verify against the public key built into the program,
// or the download is discarded and nothing on disk changes. The download is
// staged beside the program ("nimbrel-new-*" in the same directory) so that
// the final rename stays on one file system; only when that directory cannot
// take a new file is it staged in the temporary directory. The staged file is
// removed on every way out, an interrupt (SIGQUIT included) too. A release
// larger than release::kMaxReleaseFileSize is refused while it arrives.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "cmd/clicmd/clicmd.h"
#include "lib/atomicfile/atomicfile.h"
#include "pkg/buildinfo/buildinfo.h"
#include "lib/errors/errno_text.h"
#include "lib/http/http.h"
#include "lib/interrupt/interrupt.h"
#include "lib/base64/base64.h"
#include "lib/release/release.h"
#include "pkg/requestid/requestid.h"

extern char** environ;

namespace nimbrel::clicmd {
namespace {

namespace fs = std::filesystem;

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

// The installed package that owns `path`, as dpkg's database says
// (dpkg-query -S, run without a shell; DPKG_ADMINDIR chooses the database as
// for dpkg itself); empty when none does or there is no dpkg.
std::string owningPackage(const fs::path& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dpkg-query takes a pattern: the path's own wildcard characters are escaped.
  std::string target;
  for (char c : path.string()) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') target.push_back('\\');
    target.push_back(c);
  }
  std::string program = "dpkg-query", flag = "-S", end = "--";
  char* argv[] = {program.data(), flag.data(), end.data(), target.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  if (rc == 0) {
    char buf[4096];
    // One line is all that is read; a database answering more is cut off.
    while (output.size() < 65536) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (rc != 0) return "";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  // "nimbrel: /usr/bin/nimbrel", or "pkg1, pkg2: path"; diversion lines name no owner.
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t eol = output.find('\n', pos);
    std::string line = output.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? output.size() : eol + 1;
    if (line.starts_with("diversion by ")) continue;
    auto colon = line.find(": ");
    if (colon == std::string::npos || colon == 0) continue;
    std::string owner = line.substr(0, colon);
    if (auto comma = owner.find(','); comma != std::string::npos) owner.resize(comma);
    return owner;
  }
  return "";
}

// The failure of a step of the update: an error log line with the request
// id, and the "Error: " line on standard output (shown by the framework).
struct Reporter {
  Outcome operator()(const std::string& logged, const std::string& printed) const {
    return LogAndPrintFailure(logged, printed);
  }
  Outcome operator()(const std::string& message) const { return (*this)(message, message); }
};

// Makes the staged file for `exe` in the first directory that takes it.
Result<atomicfile::AtomicFile> stage(const fs::path& exe, const std::vector<fs::path>& dirs,
                                     logger::Logger& log) {
  std::string lastError = "no directory to stage the download in";
  for (const auto& dir : dirs) {
    // Readable by its owner only until the signature has been checked.
    auto file = atomicfile::AtomicFile::Create(exe, {.mode = 0600, .sync = true, .tempDirectory = dir});
    if (!file) {
      lastError = fmt::format("{}: {}", dir.string(), file.error());
      log.Debug(fmt::format("Cannot stage the download in {}: {}", dir.string(), file.error()));
      continue;
    }
    log.Debug(fmt::format("Staging the download at {}", file->TempPath()));
    return file;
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

Outcome refuseIfPackaged(iostreams::IOStreams& /*io*/, const UpdateSettings& settings) {
  fs::path exe = settings.executable;
  if (exe.empty()) {
    auto found = runningExecutable();
    if (!found) return {};  // the update itself reports this
    exe = *found;
  }
  std::string package = owningPackage(exe);
  if (package.empty()) return {};
  return Reporter{}(fmt::format(
      "Cannot update: {} belongs to the installed package {}; a package manager's file is not replaced. "
      "Update it with the package manager: sudo apt-get install --only-upgrade {} (or, with a downloaded "
      "package, sudo apt-get install ./{}_<version>_{}.deb)",
      exe.string(), package, package, package, settings.arch));
}

Outcome Update(iostreams::IOStreams& io, const UpdateSettings& settings) {
  auto& log = io.Log();
  const Reporter fail;
  log.Debug("Running cli update command");
  log.Debug(fmt::format("Download URL: {}", settings.downloadURL));
  if (Outcome packaged = refuseIfPackaged(io, settings); !packaged) return packaged;

  // Without a key nothing can be verified, so nothing is downloaded.
  if (settings.publicKey.empty()) {
    return fail(
        "Cannot update: this build has no release public key (NIMBREL_RELEASE_PUBKEY), so a download could not "
        "be verified");
  }
  if (auto key = base64::Decode(settings.publicKey); !key || key->size() != 32) {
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
  auto staged = stage(exe, stageDirs, log);
  if (!staged) return fail(fmt::format("Failed to create temporary file: {}", staged.error()));
  atomicfile::AtomicFile& file = *staged;
  // An interrupt (SIGQUIT included) removes the staged file before the
  // process ends by it; the file goes with `file` on every other way out.
  interrupt::Scope interrupts({.quit = true, .onInterrupt = [path = file.TempPath()](int sig) {
                                 ::unlink(path.c_str());
                                 interrupt::Die(sig);
                               }});

  // The release, straight into the staged file.
  http::Request req;
  req.url = settings.downloadURL;
  std::optional<std::string> writeError;
  std::size_t received = 0;
  bool tooLarge = false;
  auto res = http::Stream(
      req, [](const http::Response& head) { return head.status == 200; },
      [&](std::string_view chunk) {
        // No release comes near this; an endless body must not fill the disk.
        if (chunk.size() > settings.maxReleaseBytes - std::min(received, settings.maxReleaseBytes)) {
          tooLarge = true;
          return false;
        }
        received += chunk.size();
        if (auto w = file.Write(chunk); !w) {
          writeError = w.error();
          return false;
        }
        return true;
      });
  if (writeError) return fail(fmt::format("Failed to write downloaded content: {}", *writeError));
  if (tooLarge) {
    const std::size_t cap = settings.maxReleaseBytes;
    return fail(
        fmt::format("Failed to download new version: the release is larger than {}, the most an update takes",
                    cap % (1u << 20) == 0 ? fmt::format("{} MiB", cap >> 20) : fmt::format("{} bytes", cap)));
  }
  if (!res) return fail(fmt::format("Failed to download new version: {}", res.error()));
  if (res->status != 200) {
    return fail(fmt::format("Failed to download new version. Status code: {}", res->status),
                fmt::format("Failed to download new version. Server returned status code: {}", res->status));
  }
  // On disk in full before it can replace the program.
  if (auto closed = file.Close(); !closed)
    return fail(fmt::format("Failed to write downloaded content: {}", closed.error()));

  std::string sigURL = settings.downloadURL + ".sig";
  log.Debug(fmt::format("Signature URL: {}", sigURL));
  auto sig = fetchSmall(sigURL, release::kMaxSignatureFileSize);
  if (!sig) return fail(fmt::format("Failed to download signature: {}", sig.error()));
  if (sig->status != 200) {
    return fail(fmt::format("Failed to download signature. Status code: {}", sig->status),
                fmt::format("Failed to download signature. Server returned status code: {}", sig->status));
  }
  if (auto ok = release::VerifyFile(settings.publicKey, file.TempPath(), sig->body); !ok) {
    return fail(fmt::format("Refusing to install the download: {}; nothing was changed", ok.error()));
  }
  log.Debug("Signature verified");

  if (::chmod(file.TempPath().c_str(), 0755) != 0) {
    return fail(fmt::format("Failed to make temporary file executable: {}", errors::ErrnoText(errno)));
  }

  log.Debug(fmt::format("Current executable path: {}", exe.string()));
  io.Out << fmt::format("Current executable location: {}\n", exe.string()) << std::flush;

  // From the backup to the end, an interrupt waits: stopping between the two
  // renames would leave no program at its path.
  interrupt::Hold hold;
  const RenameFn rename = settings.rename ? settings.rename : RenameFn(renameFile);
  fs::path backup = exe;
  backup += ".bak";
  if (auto e = rename(exe, backup)) return fail(fmt::format("Failed to create backup: {}", e.message()));
  log.Debug(fmt::format("Created backup at: {}", backup.string()));
  io.Out << fmt::format("Created backup at: {}\n", backup.string()) << std::flush;

  if (auto e = rename(file.TempPath(), exe)) {
    // The staged file is still there and goes with `file`. More lines
    // follow each failure here, so they are shown on the way.
    cli::Show(io, fail(fmt::format("Failed to install new version: {}", e.message())).error());
    if (auto r = rename(backup, exe)) {
      cli::Show(io, fail(fmt::format("Failed to restore backup: {}", r.message())).error());
      io.Out << fmt::format("Please manually restore from backup at: {}\n", backup.string()) << std::flush;
    } else {
      io.Out << "Restored original executable from backup.\n" << std::flush;
    }
    return Reported();
  }
  file.Disown();  // it is the program now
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
