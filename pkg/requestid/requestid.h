#pragma once
// One short random identifier per process, sent as X-Request-ID and appended to
// user-facing error and warning lines so reports can be matched with server logs.

#include <map>
#include <string>
#include <string_view>

namespace nimbrel::requestid {

/// Makes the identifier on first call (11 characters, unpadded URL-safe base64
/// of 8 random bytes) and returns the same value on every call. Thread-safe.
const std::string& Generate();
/// The stored identifier, made on demand.
const std::string& Get();
/// Sets X-Request-ID in a header map, replacing an earlier value.
void AddToRequest(std::map<std::string, std::string>& headers);
/// msg + " (req:" + id + ")"
std::string FormatError(std::string_view msg);
std::string FormatWarning(std::string_view msg);

/// Fills buf with bytes from the operating system's cryptographic source.
/// Nothing can go on without it: a failure throws std::system_error, which the
/// command framework (or main, at start-up) reports before exiting 1.
void RandomBytes(void* buf, std::size_t len);
/// Unpadded URL-safe base64.
std::string Base64URL(std::string_view bytes);

}  // namespace nimbrel::requestid
