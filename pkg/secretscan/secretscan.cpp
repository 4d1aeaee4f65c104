/*
 * Flags upload entries whose path, or failing that whose first bytes, suggest a credential, and
 * words one warning about them. Scanner::File asks ByName for a verdict, and only ReadToTell goes
 * on to holdsKey, which reads the file below root_ and passes its head to HoldsPrivateKey. Flagged
 * files raise count_ without limit while named_ stops at kMaxNamed. Warning reads both, so it
 * covers just the files handed in before it is called.
 */
#include "pkg/secretscan/secretscan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lib/strutil/strutil.h"
#include "pkg/ignore/ignore.h"

namespace nimbrel::secretscan {
namespace {

using namespace std::string_view_literals;

constexpr std::array kSSHKeyNames = {"id_rsa"sv,     "id_dsa"sv,      "id_ecdsa"sv,
                                     "id_ed25519"sv, "id_ecdsa_sk"sv, "id_ed25519_sk"sv};
constexpr std::array kCredentialNames = {".netrc"sv, "_netrc"sv, ".git-credentials"sv,
                                         "application_default_credentials.json"sv};
// The parts of a `.env.<...>` name that make it a template to copy, not the
// real thing.
constexpr std::array kTemplateWords = {"example"sv, "examples"sv, "sample"sv, "template"sv,
                                       "tmpl"sv,    "tpl"sv,      "dist"sv};
// Files that hold tokens inside a cloud command-line tool's directory.
struct InDirectory {
  std::string_view dir, name;
};
constexpr std::array kCloudFiles = {
    InDirectory{".aws", "credentials"},
    InDirectory{"gcloud", "credentials.db"},
    InDirectory{"gcloud", "access_tokens.db"},
    InDirectory{".azure", "accessTokens.json"},
    InDirectory{".azure", "msal_token_cache.json"},
    InDirectory{".azure", "msal_token_cache.bin"},
    InDirectory{".azure", "service_principal_entries.json"},
    InDirectory{".azure", "service_principal_entries.bin"},
};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// ".env", or ".env.<parts>" unless a part names a template.
bool isEnvFile(std::string_view name) {
  constexpr std::string_view kEnv = ".env";
  if (name == kEnv) return true;
  if (!name.starts_with(".env.")) return false;
  // Checks the parts after ".env." one by one: ".env.production.example" passes "production" and
  // stops at "example" as a template, while ".env.local" runs out of parts and counts as real.
  std::string_view rest = name.substr(kEnv.size() + 1);
  while (true) {
    const std::size_t dot = rest.find('.');
    if (oneOf(kTemplateWords, strutil::ToLowerASCII(rest.substr(0, dot)))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

bool hasKeyExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so a file named just ".pem" does not
  // qualify.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = strutil::ToLowerASCII(name.substr(dot + 1));
  return ext == "pem" || ext == "key";
}

}  // namespace

NameVerdict ByName(std::string_view relPath) {
  const std::size_t slash = relPath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  // Only the immediate parent counts: "home/.aws/credentials" gives ".aws". A file at the root
  // leaves dir empty, which matches no entry of kCloudFiles.
  std::string_view dir;
  if (slash != std::string_view::npos) {
    dir = relPath.substr(0, slash);
    if (const std::size_t up = dir.rfind('/'); up != std::string_view::npos) dir.remove_prefix(up + 1);
  }
  if (isEnvFile(name) || oneOf(kSSHKeyNames, name) || oneOf(kCredentialNames, name))
    return NameVerdict::Credential;
  for (const InDirectory& f : kCloudFiles)
    if (f.dir == dir && f.name == name) return NameVerdict::Credential;
  // This must come before the "id_" test, or public keys such as "id_ed25519.pub" would be opened
  // and read for nothing.
  if (name.ends_with(".pub")) return NameVerdict::Clean;
  if (name.starts_with("id_") || hasKeyExtension(name)) return NameVerdict::ReadToTell;
  return NameVerdict::Clean;
}

bool HoldsPrivateKey(std::string_view head) {
  constexpr std::string_view kBegin = "-----BEGIN", kEnd = "PRIVATE KEY-----";
  // The search goes on after a BEGIN line of another kind, so a key that follows a certificate in
  // the same file is still found.
  for (std::size_t at = head.find(kBegin); at != std::string_view::npos; at = head.find(kBegin, at + 1)) {
    // When no line end follows, the count exceeds what is left and substr stops at the end of
    // head.
    const std::string_view line = head.substr(at, head.find_first_of("\r\n", at) - at);
    if (line.find(kEnd, kBegin.size()) != std::string_view::npos) return true;
  }
  return false;
}

Scanner::Scanner(std::string root) : root_(std::move(root)) {}

void Scanner::File(std::string_view relPath, std::uint64_t size) {
  if (relPath.empty()) return;  // a workdir that is a single file
  switch (ByName(relPath)) {
    case NameVerdict::Clean:
      return;
    case NameVerdict::ReadToTell:
      // The size is tested first, so a file over the limit is never opened.
      if (size > kMaxKeyFileBytes || !holdsKey(relPath)) return;
      break;
    case NameVerdict::Credential:
      break;
  }
  ++count_;
  if (named_.size() < kMaxNamed) named_.emplace_back(relPath);
}

bool Scanner::holdsKey(std::string_view relPath) const {
  std::string path = root_;
  if (!path.empty() && path.back() != '/') path += '/';
  path += relPath;
  // Not through a link, and never waiting on a pipe put in the file's place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A candidate that cannot be opened is left unflagged; the scan goes on without an error.
  if (fd < 0) return false;
  struct stat st {};
  std::string head;
  // Type and size are taken again from the open descriptor, because the file may have changed
  // since the caller measured it. If this fails, head stays empty and the answer is no.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxKeyFileBytes) {
    head.resize(kHeadBytes);
    std::size_t got = 0;
    // A read may return less than asked, so it repeats until the head is full or the file ends. An
    // interrupted read is retried; another error ends the loop, and the bytes already read are
    // still judged.
    while (got < head.size()) {
      const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
  }
  ::close(fd);
  return HoldsPrivateKey(head);
}

std::string Scanner::Warning() const {
  if (count_ == 0) return {};
  std::string names;
  for (const std::string& n : named_) {
    if (!names.empty()) names += ", ";
    names += strutil::EscapeControls(n);
  }
  // With 12 flagged files, named_ holds 10 and the text ends in " and 2 more".
  if (count_ > named_.size()) names += fmt::format(" and {} more", count_ - named_.size());
  const bool one = count_ == 1;
  return fmt::format(
      "The upload holds {} that may contain credentials: {}. {}; list what the job does not need in {} to "
      "leave "
      "it out.",
      one ? "a file" : fmt::format("{} files", count_), names,
      one ? "It is uploaded as it is" : "They are uploaded as they are", ignore::kFileName);
}

}  // namespace nimbrel::secretscan
