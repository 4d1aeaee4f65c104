/*
 * Names the release file for the platform the code was built for and checks a file's Ed25519
 * signature. VerifyFile decodes and measures the key and signature before it touches the file,
 * then maps the file and passes the mapping to OpenSSL in a single call. Failures come back as
 * text, and the OpenSSL error queue is emptied along the way so that old entries do not show up in
 * later messages.
 */
#include "lib/release/release.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "lib/base64/base64.h"

namespace nimbrel::release {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// Reports the oldest queued error and discards the rest. The queue belongs to the calling thread,
// so this must run on the thread where the call failed.
std::string openSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The file's content, mapped read-only: Ed25519 signs the whole message in one
// pass, so it must be in memory, and a mapping keeps a large download out of
// the heap.
class MappedFile {
 public:
  static Result<MappedFile> Open(const std::filesystem::path& path) {
    MappedFile m;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("opening {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("reading {}: {}", path.string(), std::strerror(err)));
    }
    m.size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file stays unmapped and data() supplies a valid
    // pointer for it instead.
    if (m.size_ > 0) {
      void* p = mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        return Fail(fmt::format("reading {}: {}", path.string(), std::strerror(err)));
      }
      m.data_ = static_cast<const unsigned char*>(p);
    }
    ::close(fd);
    // The mapping stays valid after the descriptor is closed, so only the mapping needs an owner.
    return m;
  }
  // Empties the source, so that one object alone unmaps the region.
  MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), size_);
  }
  const unsigned char* data() const { return data_ != nullptr ? data_ : reinterpret_cast<const unsigned char*>(""); }
  std::size_t size() const { return size_; }

 private:
  MappedFile() = default;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// Chosen when compiling; a platform without a branch stops the build instead of producing a wrong
// file name.
std::string_view OSName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
#error "unknown operating system: add its release name"
#endif
}

std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
#error "unknown architecture: add its release name"
#endif
}

// For "linux" and "amd64" the name ends in nimbrel-linux-amd64; for "windows" it ends in
// nimbrel-windows-amd64.exe.
std::string DownloadURL(std::string_view base, std::string_view os, std::string_view arch) {
  std::string url = fmt::format("{}/nimbrel-{}-{}", base, os, arch);
  if (os == "windows") url += ".exe";
  return url;
}

// Each step returns its own reason, and success is reached only through the final comparison with
// 1.
Result<> VerifyFile(std::string_view publicKey, const std::filesystem::path& file, std::string_view signatureText) {
  auto key = base64::Decode(publicKey);
  if (!key || key->size() != kPublicKeySize) {
    return Fail("the release public key is not base64 of a 32-byte Ed25519 key");
  }
  auto sig = base64::Decode(signatureText);
  if (!sig || sig->size() != kSignatureSize) {
    return Fail("the signature is not base64 of a 64-byte Ed25519 signature");
  }
  auto content = MappedFile::Open(file);
  if (!content) return Fail(content.error());

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      EVP_PKEY_free);
  if (!pkey) return Fail("loading the release public key: " + openSSLError());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument must be null: Ed25519 hashes internally and OpenSSL rejects a separate
  // digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Fail("starting the signature check: " + openSSLError());
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            content->data(), content->size());
  ERR_clear_error();
  // Zero means a mismatch and a negative value another failure, so testing for nonzero would
  // accept errors.
  if (ok != 1) return Fail("the signature does not match the file and the release public key");
  return {};
}

}  // namespace nimbrel::release
