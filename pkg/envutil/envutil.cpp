/*
 * Finds and reads the progress file of a cluster. Both readers start at ClusterFilePath, which
 * checks the id and creates the directory if needed, so even a lookup can make it. They then share
 * forEachLine, whose callback returns false to stop: the single-value lookup ends at its first
 * match, while the map is built from the lines to the end, later duplicates winning.
 */
#include "pkg/envutil/envutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "lib/strutil/strutil.h"

namespace nimbrel::envutil {
namespace {

// Longest line read; the reading stops at a longer one.
constexpr std::size_t kMaxLine = 64 * 1024 - 1;

Result<std::string> homeDir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return std::string(pw->pw_dir);
  return Fail("could not get home directory: $HOME is not defined");
}

// Makes `dir` and any missing parents with mode 0700.
Result<> makeDirs(const std::string& dir) {
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("{} is not a directory", dir));
  }
  // Parents come first; a slash at position 0 ends the recursion, so the root is never created.
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(dir.substr(0, slash)); !parent) return parent;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(fmt::format("could not create {}: {}", dir, std::strerror(errno)));
  return {};
}

// Calls onLine with each line, surrounding white space removed, until it
// returns false, the file ends, or a line is too long. False when the file
// cannot be opened as a regular file (a pipe or device is never waited on).
bool forEachLine(const std::string& path, const std::function<bool(std::string_view)>& onLine) {
  // Without O_NONBLOCK, opening a pipe that has no writer would block before fstat could refuse
  // it.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  std::string pending;
  char buf[16384];
  bool going = true;
  while (going) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (going && !chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        chunk = {};
        // Checked after each chunk, so an endless line holds at most 65535 + 16384 bytes in
        // memory.
        if (pending.size() > kMaxLine) going = false;
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (pending.size() > kMaxLine) {
        going = false;
        break;
      }
      // The line may still point into pending, so that is cleared only after the call.
      going = onLine(strutil::TrimSpace(pending));
      pending.clear();
    }
  }
  // Delivers a last line that has no line break, unless reading was stopped early.
  if (going && !pending.empty()) onLine(strutil::TrimSpace(pending));
  close(fd);
  return true;
}

}  // namespace

Result<std::string> ClusterFilePath(std::string_view clusterID) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (clusterID.empty() || clusterID.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return Fail(fmt::format("cluster id \"{}\" cannot name a progress file", clusterID));
  auto home = homeDir();
  if (!home) return Fail(home.error());
  std::string dir = *home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A home of "/" gives "/.nimbrel", and "/home/u/" gives "/home/u/.nimbrel", without doubled
  // slashes.
  dir += dir == "/" ? ".nimbrel" : "/.nimbrel";
  if (auto made = makeDirs(dir); !made) return Fail(made.error());
  return dir + "/nimbrel-cluster-" + std::string(clusterID);
}

std::string GetClusterValueFromFile(std::string_view clusterID, std::string_view key) {
  auto path = ClusterFilePath(clusterID);
  if (!path) return "";
  // With the "=" included, key "A" does not match the line "AB=1".
  std::string prefix = std::string(key) + "=";
  std::string value;
  forEachLine(*path, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return true;
    value = std::string(line.substr(prefix.size()));
    return false;
  });
  return value;
}

Result<std::map<std::string, std::string>> GetClusterProgressVariables(std::string_view clusterID) {
  auto path = ClusterFilePath(clusterID);
  if (!path) return Fail(path.error());
  std::map<std::string, std::string> vars;
  forEachLine(*path, [&](std::string_view line) {
    std::size_t eq = line.find('=');
    // Splits at the first '=', so "A=b=c" maps A to "b=c".
    if (eq != std::string_view::npos) vars.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    return true;
  });
  return vars;
}

}  // namespace nimbrel::envutil
