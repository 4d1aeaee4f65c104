/*
 * Converts between bytes and base64 text around OpenSSL's block coder, which knows only the padded
 * standard alphabet. EncodeURL translates its output to the URL-safe form; DecodeURL translates
 * back and restores the padding, while Decode strips blanks. Both readers check the characters and
 * make the length a multiple of four before decodeBlock runs.
 */
#include "lib/base64/base64.h"

#include <openssl/evp.h>

namespace nimbrel::base64 {
namespace {

bool isURLAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isStdAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decodes padded standard base64 whose characters were checked already.
Result<std::string> decodeBlock(const std::string& padded) {
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return Fail("not valid base64");
  // The block coder counts the padding's zero bytes as data.
  std::size_t padding = padded.ends_with("==") ? 2 : padded.ends_with('=') ? 1 : 0;
  // For "TQ==" the coder reports 3 bytes; taking off 2 for the padding leaves the single byte "M".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::string EncodeURL(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL the coder writes:
  // 4 bytes need 8 + 1.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> DecodeURL(std::string_view text) {
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("not base64url: a length no encoder makes");
  std::string padded;
  padded.reserve(text.size() + 3);
  for (char c : text) {
    if (!isURLAlphabet(c)) return Fail("not base64url");
    padded.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // The outer remainder turns 4 into 0 for complete groups: 6 characters get two "=", 7 get one, 8
  // get none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return decodeBlock(padded);
}

Result<std::string> Decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    compact.push_back(c);
  }
  if (compact.empty()) return Fail("empty base64 text");
  if (compact.size() % 4 != 0) return Fail("base64 text of the wrong length");
  // At most two "=" at the end count as padding; one anywhere else stays in the body and is
  // refused below.
  std::size_t body = compact.size();
  while (body > 0 && compact.size() - body < 2 && compact[body - 1] == '=') --body;
  for (std::size_t i = 0; i < body; ++i) {
    if (!isStdAlphabet(compact[i])) return Fail("not valid base64");
  }
  return decodeBlock(compact);
}

}  // namespace nimbrel::base64
