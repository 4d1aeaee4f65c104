#include "pkg/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "lib/atomicfile/atomicfile.h"
#include "lib/errors/errno_text.h"
#include "pkg/config/timefmt.h"
#include "lib/jsontext/indent.h"
#include "lib/jsontext/jsontext.h"

namespace nimbrel::config {
namespace {

using json = nlohmann::json;

// The writer store holds the file's members plus the values Set in this
// process; it is exactly what WriteConfig saves. The reader view is computed
// on each lookup: Set values, then environment overrides, then the writer
// store's file values.
struct Store {
  json writer = json::object();
  std::set<std::string> setKeys;
  std::set<std::string> unsaved;  // keys Set since the last write: what the next write owns
  json base = json::object();     // the file as this process last read or wrote it
  std::string path;               // the loaded file; empty before Load
};

Store& store() {
  static Store s;
  return s;
}

std::string lowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string envName(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Values are JSON strings; any other member a user put in the file is read as
// its compact JSON text (42, true, null, {"a":1}) and written back unchanged.
std::string valueText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  errno = 0;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return std::string(pw->pw_dir);
  const int err = errno;
  return Fail(fmt::format("could not get home directory: {}",
                          err != 0 ? errors::ErrnoText(err) : std::string("$HOME is not defined")));
}

Result<std::string> getPath() {
  auto home = homeDir();
  if (!home) return home;
  std::string dir = *home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return dir + ".nimbrel/config";
}

std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and any missing parents, each owner-only. Returns 0 or an errno.
int ensureDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) == 0) {
      chmod(prefix.c_str(), 0700);  // the umask may have taken bits we asked for
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

struct WriteFailure {
  bool creating = false;  // the temporary file could not be created at all
  std::string cause;
};

// Writes content to a fresh file beside target, syncs it and moves it into
// place, so readers see the old file or the new one and never a partial one.
// With replace false an existing target is left alone (and that is success).
std::optional<WriteFailure> writeAtomically(const std::string& target, std::string_view content, mode_t mode,
                                            bool replace) {
  auto file = atomicfile::AtomicFile::Create(target, {.mode = 0600, .sync = true});
  if (!file) return WriteFailure{true, file.error()};
  // Exactly these bits, whatever the umask.
  if (fchmod(file->Fd(), mode & 07777) != 0) return WriteFailure{false, errors::ErrnoText(errno)};
  if (auto written = file->Write(content); !written) return WriteFailure{false, written.error()};
  if (auto committed = file->Commit(replace); !committed) return WriteFailure{false, committed.error()};
  return std::nullopt;
}

// Makes sure the directory and the file exist; returns the file's path.
Result<std::string> createConfigFile() {
  auto path = getPath();
  if (!path) return path;
  const std::string dir = parentDir(*path);
  if (int err = ensureDir(dir); err != 0) return Fail(fmt::format("could not create {}: {}", dir, errors::ErrnoText(err)));

  struct stat st {};
  if (lstat(path->c_str(), &st) == 0) return path;
  if (errno != ENOENT) return Fail(fmt::format("could not create {}: {}", *path, errors::ErrnoText(errno)));
  if (auto failure = writeAtomically(*path, "{}", 0600, /*replace=*/false)) {
    const char* format = failure->creating ? "could not create {}: {}" : "could not write to {}: {}";
    return Fail(fmt::format(fmt::runtime(format), *path, failure->cause));
  }
  return path;
}

// The configuration is a few short values; anything near this size is not one.
constexpr off_t kMaxConfigBytes = 1 << 20;

// Reads the file, which must be a regular file of at most kMaxConfigBytes: a
// pipe would block every command, a device could be endless.
Result<std::string> readAll(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errors::ErrnoText(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Fail(errors::ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail("not a regular file");
  }
  const std::string tooLarge = fmt::format("larger than {} MiB, the most a config file may hold", kMaxConfigBytes >> 20);
  if (st.st_size > kMaxConfigBytes) {
    close(fd);
    return Fail(tooLarge);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    if (static_cast<off_t>(out.size()) > kMaxConfigBytes) {  // it grew while being read
      close(fd);
      return Fail(tooLarge);
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Fail(errors::ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The members of a config text with lower-cased names, or the reason it
// cannot be used.
Result<json> parseMembers(std::string_view text) {
  json parsed;
  if (auto depth = jsontext::CheckDepth(text); !depth) return Fail(depth.error());
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its words.
    return Fail(jsontext::ErrorText(e));
  }
  if (!parsed.is_object()) return Fail(fmt::format("expected a JSON object, found {}", parsed.type_name()));
  json members = json::object();
  for (auto& [key, value] : parsed.items()) members[lowerKey(key)] = value;
  return members;
}

// The file's members with lower-cased names, or the reason it cannot be used.
Result<json> readConfigFile(const std::string& path) {
  auto text = readAll(path);
  if (!text) return std::unexpected(text.error());
  return parseMembers(*text);
}

// The file to write or delete: the loaded one, else where Load would put it.
Result<std::string> currentPath() {
  if (!store().path.empty()) return store().path;
  return getPath();
}

// How long a write waits for another process's write or removal to end.
// Those take milliseconds; a lock held this long belongs to a process that
// is stuck, and failing says so instead of hanging every command.
constexpr auto kLockWait = std::chrono::seconds(10);

// An advisory lock on the lock file beside the configuration, held while one
// process reads, changes and replaces the file (or removes it), so that two
// commands writing at once do not undo each other's changes. The lock file is
// created owner-only and never through a symbolic link; it is left in place
// (removing it would let two processes lock different files).
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& configPath) {
    const std::string path = parentDir(configPath) + "/config.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(fmt::format("could not open lock file {}: {}", path, errors::ErrnoText(errno)));
    FileLock lock(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0)
      return Fail(fmt::format("could not open lock file {}: {}", path, errors::ErrnoText(errno)));
    if (!S_ISREG(st.st_mode))
      return Fail(fmt::format("could not open lock file {}: not a regular file", path));
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return Fail(fmt::format("could not lock {}: {}", path, errors::ErrnoText(errno)));
      if (std::chrono::steady_clock::now() >= deadline)
        return Fail(fmt::format("could not lock {}: another process has held it for {} s", path,
                                std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lock;
  }

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The members of the file as it is now (none when it is missing).
Result<json> readCurrent(const std::string& target) {
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return json::object();
    return Fail(errors::ErrnoText(errno));
  }
  return readConfigFile(target);
}

const json* member(const json& members, const std::string& key) {
  auto it = members.find(key);
  return it == members.end() ? nullptr : &*it;
}

bool sameMember(const json& a, const json& b, const std::string& key) {
  const json* x = member(a, key);
  const json* y = member(b, key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// Writes the values Set since the last write into the file as it is now,
// under the lock: the file is read again inside the lock, only those keys
// change, and everything else another process wrote meanwhile stays. With a
// guard key, nothing is written when the file's value for it is no longer
// the one this process last saw (the result is then false).
Result<bool> saveChanges(const std::string* guardKey) {
  auto current = currentPath();
  if (!current) return std::unexpected(current.error());
  const std::string path = *current;
  auto fail = [&](const std::string& cause) {
    return Fail(fmt::format("could not write config to {}: {}", path, cause));
  };
  if (int err = ensureDir(parentDir(path)); err != 0) return fail(errors::ErrnoText(err));
  auto lock = FileLock::Acquire(path);
  if (!lock) return fail(lock.error());

  // Write through a symbolic link (a config kept in a dotfiles repository)
  // instead of replacing the link with a plain file.
  std::string target = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  auto members = readCurrent(target);
  if (!members) return fail(members.error());

  Store& s = store();
  if (guardKey != nullptr && !sameMember(*members, s.base, *guardKey)) {
    s.unsaved.clear();  // kept for this process only; the file belongs to another session now
    return false;
  }
  for (const auto& key : s.unsaved) (*members)[key] = s.writer[key];

  mode_t mode = 0600;
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;
  if (int err = ensureDir(parentDir(target)); err != 0) return fail(errors::ErrnoText(err));

  // Indented, but never past what Load reads back: deep nesting in a member
  // would otherwise multiply the file's size with every level.
  auto content = jsontext::Indent(*members, static_cast<std::size_t>(kMaxConfigBytes));
  if (!content) return fail(content.error());
  if (auto failure = writeAtomically(target, *content, mode, /*replace=*/true)) return fail(failure->cause);
  s.base = std::move(*members);
  s.unsaved.clear();
  return true;
}

}  // namespace

Result<> Load() {
  auto path = createConfigFile();
  if (!path) return std::unexpected(path.error());
  auto members = readConfigFile(*path);
  if (!members) return Fail(fmt::format("could not read config in to {}: {}", *path, members.error()));

  Store& s = store();
  s.base = *members;
  for (const auto& key : s.setKeys) (*members)[key] = s.writer[key];
  s.writer = std::move(*members);
  s.path = *path;
  return {};
}

std::string GetString(std::string_view key) {
  const std::string k = lowerKey(key);
  const Store& s = store();
  if (s.setKeys.contains(k)) return valueText(s.writer.at(k));
  if (const char* env = std::getenv(envName(k).c_str()); env != nullptr && *env != '\0') return env;
  if (auto it = s.writer.find(k); it != s.writer.end()) return valueText(*it);
  return "";
}

TimePoint GetTime(std::string_view key) {
  const std::string text = GetString(key);
  if (text.empty()) return TimePoint{};
  auto parsed = ParseTime(text);
  return parsed ? parsed->time : TimePoint{};
}

bool IsSet(std::string_view key) {
  const std::string k = lowerKey(key);
  const Store& s = store();
  if (s.setKeys.contains(k)) return true;
  if (const char* env = std::getenv(envName(k).c_str()); env != nullptr && *env != '\0') return true;
  return s.writer.contains(k);
}

std::string ConfigFileUsed() {
  if (!store().path.empty()) return store().path;
  auto path = getPath();
  return path ? *path : std::string();
}

void Set(std::string_view key, std::string value) {
  const std::string k = lowerKey(key);
  Store& s = store();
  s.writer[k] = std::move(value);
  s.setKeys.insert(k);
  s.unsaved.insert(k);
}

void SetTime(std::string_view key, TimePoint value, std::chrono::seconds utcOffset) {
  Set(key, FormatRFC3339(value, utcOffset));
}

Result<> WriteConfig() {
  auto saved = saveChanges(nullptr);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<bool> WriteConfigIfUnchanged(std::string_view key) {
  const std::string k = lowerKey(key);
  return saveChanges(&k);
}

Result<> Reset() {
  auto path = currentPath();
  if (!path) return std::unexpected(path.error());
  // Under the lock, so that a write that began before the removal cannot
  // bring the file back: it reads the file again and finds it gone.
  std::optional<FileLock> lock;
  if (struct stat st{}; stat(parentDir(*path).c_str(), &st) == 0) {
    auto acquired = FileLock::Acquire(*path);
    if (!acquired) return Fail(fmt::format("could not remove {}: {}", *path, acquired.error()));
    lock.emplace(std::move(*acquired));
  }
  if (unlink(path->c_str()) != 0 && errno != ENOENT)
    return Fail(fmt::format("could not remove {}: {}", *path, errors::ErrnoText(errno)));
  store().base = json::object();
  return {};
}

Result<std::string> CheckFileText(std::string_view text) {
  auto members = parseMembers(text);
  if (!members) return Fail(members.error());
  return members->dump(-1, ' ', false, json::error_handler_t::replace);
}

void ResetForTesting() { store() = Store{}; }

}  // namespace nimbrel::config
