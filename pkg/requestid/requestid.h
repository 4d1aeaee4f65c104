#pragma once
// One short random identifier per process, sent as X-Request-ID and appended to
// user-facing error and warning lines so reports can be matched with server logs.

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::requestid {

/// The identifier (11 characters, unpadded URL-safe base64 of 8 random
/// bytes), made on the first call; every call returns the same value.
/// Thread-safe. main calls it at start-up so a missing random source is
/// reported before anything else runs.
const std::string& Get();
/// msg + " (req:" + id + ")": the suffix of every error and warning line.
std::string FormatError(std::string_view msg);

/// Fills buf with bytes from the operating system's cryptographic source.
/// Nothing can go on without it: a failure throws std::system_error, which the
/// command framework (or main, at start-up) reports before exiting 1.
void RandomBytes(void* buf, std::size_t len);

}  // namespace nimbrel::requestid
