#pragma once
// Release files of the client: which file a build downloads to update itself,
// and the check that a downloaded file was signed with the release key.
//
// A release is published as three files under the release-download base URL:
//   nimbrel-<os>-<arch>[.exe]          the program
//   nimbrel-<os>-<arch>[.exe].sig      base64 of the file's Ed25519 signature
//   nimbrel-<os>-<arch>[.exe].sha256   "<hex digest>  <file name>" (for people)
// scripts/release writes them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::release {

/// The operating system this build runs on, as release file names spell it:
/// "linux", "darwin", "windows".
std::string_view OSName();
/// The processor architecture, as release file names spell it: "amd64", "arm64".
std::string_view ArchName();

/// base + "/nimbrel-" + os + "-" + arch, with ".exe" for windows.
std::string DownloadURL(std::string_view base, std::string_view os = OSName(), std::string_view arch = ArchName());

/// Largest signature file read (a base64 signature is 88 bytes; the limit
/// leaves room for blanks and line ends, and keeps a wrong URL from filling
/// memory).
inline constexpr std::size_t kMaxSignatureFileSize = 4096;

/// Largest release file an update takes: a build is tens of MiB; the cap
/// keeps an endless body from filling the file system.
inline constexpr std::size_t kMaxReleaseFileSize = std::size_t{512} << 20;

/// Checks that `signatureText` (base64 of a 64-byte Ed25519 signature; blanks
/// and line ends around it are ignored) signs the whole content of `file`
/// under `publicKey` (base64 of the raw 32-byte key). Fails with the reason:
/// a malformed key or signature, an unreadable file, or a signature that does
/// not match.
Result<> VerifyFile(std::string_view publicKey, const std::filesystem::path& file, std::string_view signatureText);

}  // namespace nimbrel::release
