/*
 * Walks a tree recursively and hands each entry to a callback. WalkRaw stats the root and passes
 * it to item, which reports a directory before children lists, sorts and lstats its names and
 * calls item again for those not excluded. A failure at any step is returned through the whole
 * recursion and ends the walk. Walk is the same traversal with the disk path and stat data
 * dropped.
 */
#include "pkg/ziputil/walk.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/errors/errno_text.h"

namespace nimbrel::ziputil {
namespace {

// A root of / gives /etc rather than //etc.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

const char* specialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

class Walker {
 public:
  Walker(const WalkOptions& options, const RawVisitFn& visit) : options_(options), visit_(visit) {}

  Result<void> item(const std::string& path, const std::string& rel, const struct stat& st) {
    WalkEntry e;
    e.path = rel;
    if (S_ISDIR(st.st_mode)) {
      e.type = EntryType::Directory;
      e.name = rel.empty() ? "./" : rel + "/";
      if (auto r = visit_(e, path, st); !r) return r;
      return children(path, rel);
    }
    if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
      e.type = S_ISLNK(st.st_mode) ? EntryType::Symlink : EntryType::File;
      e.name = rel.empty() ? "." : rel;
      e.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      return visit_(e, path, st);
    }
    // A root of such a kind ends up here too: the walk then warns and succeeds without visiting
    // anything.
    if (options_.onWarning) options_.onWarning(detail::SkipMessage(st.st_mode, path));
    return {};
  }

 private:
  Result<void> children(const std::string& path, const std::string& rel) {
    std::vector<std::string> names;
    {
      // The inner scope closes the directory before any recursion, so a deep tree does not hold
      // one descriptor per level.
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
      if (!dir) {
        // Saved at once, since the calls below may change errno.
        const int err = errno;
        // The directory's own entry has already been visited, so it stays in the walk with nothing
        // below it. An unreadable root fails even when the callback is set.
        if (!rel.empty() && (err == EACCES || err == EPERM) && options_.onUnreadableDir) {
          options_.onUnreadableDir(path, err);
          return {};
        }
        return Fail(fmt::format("open {}: {}", path, errors::ErrnoText(err)));
      }
      // readdir returns null both at the end and on error; only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      while (const dirent* d = ::readdir(dir.get())) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
          names.emplace_back(d->d_name);
        errno = 0;
      }
      if (errno != 0) return Fail(fmt::format("readdir {}: {}", path, errors::ErrnoText(errno)));
    }
    std::sort(names.begin(), names.end());  // std::string orders by unsigned bytes

    std::string childPath;
    std::string childRel;
    for (const std::string& n : names) {
      childPath = joinPath(path, n);
      childRel = rel.empty() ? n : rel + "/" + n;
      struct stat cst {};
      // lstat reports a link as a link, which also keeps link cycles from being entered. A name
      // removed since the listing fails the walk.
      if (::lstat(childPath.c_str(), &cst) != 0)
        return Fail(fmt::format("lstat {}: {}", childPath, errors::ErrnoText(errno)));
      // A left-out directory is not descended into: nothing below it could be archived.
      if (options_.exclude && options_.exclude(childRel, S_ISDIR(cst.st_mode))) continue;
      if (auto r = item(childPath, childRel, cst); !r) return r;
    }
    return {};
  }

  const WalkOptions& options_;
  const RawVisitFn& visit_;
};

}  // namespace

namespace detail {

std::string SkipMessage(mode_t mode, const std::string& fullPath) {
  return fmt::format("skipping {} {}: only regular files, directories and symbolic links are archived",
                     specialKind(mode), fullPath);
}

}  // namespace detail

Result<void> WalkRaw(const std::string& root, const WalkOptions& options, const RawVisitFn& visit) {
  // The root itself is followed when it is a link: it is the directory the user named.
  struct stat rst {};
  if (::stat(root.c_str(), &rst) != 0) return Fail(fmt::format("stat {}: {}", root, errors::ErrnoText(errno)));
  Walker walker(options, visit);
  return walker.item(root, "", rst);
}

Result<void> Walk(const std::string& root, const WalkOptions& options, const VisitFn& visit) {
  return WalkRaw(root, options,
                         [&](const WalkEntry& e, const std::string&, const struct stat&) { return visit(e); });
}

}  // namespace nimbrel::ziputil
