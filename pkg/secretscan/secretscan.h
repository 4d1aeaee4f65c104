#pragma once
// Files of an upload that look like credentials: `.env` files, SSH and PEM
// private keys, cloud credential files, `.netrc` and `.git-credentials`.
// Packing warns about them before the workdir leaves the machine; what is
// uploaded does not change.
//
// Fed by the walk that already visits the upload's entries, one file at a
// time: the name decides in constant time, and only a file whose name makes
// a key plausible (`.pem`, `.key`, `id_*`) and that is small is opened, for
// its first 4 KiB.
//
//   secretscan::Scanner secrets(workdir);
//   ... for each regular file of the upload: secrets.File(relPath, size);
//   if (std::string w = secrets.Warning(); !w.empty()) log.Warning(w);

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::secretscan {

/// Files larger than this are not read for a key (a key file is a few KiB).
inline constexpr std::uint64_t kMaxKeyFileBytes = 64 * 1024;
/// How much of a candidate is read for a key's header.
inline constexpr std::size_t kHeadBytes = 4 * 1024;
/// How many flagged files a warning names; the rest are counted.
inline constexpr std::size_t kMaxNamed = 10;

/// What a file's name alone says.
enum class NameVerdict {
  Clean,       ///< nothing to worry about
  Credential,  ///< a credential file by its name
  ReadToTell,  ///< may hold a private key: its content decides
};

/// Judges a file by its path relative to the workdir ('/'-separated): its
/// name and the name of the directory it is in.
NameVerdict ByName(std::string_view relPath);

/// Whether text (a file's first bytes) holds the header of a PEM or OpenSSH
/// private key: "-----BEGIN" and "PRIVATE KEY-----" on one line.
bool HoldsPrivateKey(std::string_view head);

/// Collects the files of one upload that look like credentials.
class Scanner {
 public:
  /// `root` is the workdir on disk; candidates are read below it.
  explicit Scanner(std::string root);

  /// A regular file the upload gets: its path relative to the root and its size.
  void File(std::string_view relPath, std::uint64_t size);

  /// How many files were flagged.
  std::size_t Count() const { return count_; }
  /// The first kMaxNamed flagged paths, in the order they were seen.
  const std::vector<std::string>& Named() const { return named_; }

  /// The warning naming the flagged files (escaped, at most kMaxNamed, the
  /// rest counted) and the ignore file that leaves them out; empty when
  /// nothing was flagged.
  std::string Warning() const;

 private:
  bool holdsKey(std::string_view relPath) const;

  std::string root_;
  std::size_t count_ = 0;
  std::vector<std::string> named_;
};

}  // namespace nimbrel::secretscan
