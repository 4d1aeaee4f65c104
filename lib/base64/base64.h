#pragma once
// Base64 in its two alphabets, on OpenSSL's block coder (already linked for
// TLS, hashing and signatures).

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::base64 {

/// Unpadded URL-safe base64 ("-" and "_"), as JWT segments and our
/// identifiers are written.
std::string EncodeURL(std::string_view bytes);
/// Reads unpadded URL-safe base64; padding, the standard alphabet's "+" and
/// "/", blanks or any other byte are refused, as is a length no encoder makes.
Result<std::string> DecodeURL(std::string_view text);
/// Reads standard base64 with its padding; blanks and line breaks anywhere
/// are ignored (keys and signatures are often wrapped).
Result<std::string> Decode(std::string_view text);

}  // namespace nimbrel::base64
