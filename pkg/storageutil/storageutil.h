#pragma once
// Human storage sizes ("1TB", "500GB", "768G", "1.5GiB", "2 terabytes") in bytes.

#include <cstdint>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::storageutil {

/// Parses a storage size into bytes. Spaces are ignored; units are case-insensitive;
/// B/K/M/G/T/P (with or without a trailing B, or spelled out) are powers of 1000,
/// KiB/MiB/GiB/TiB/PiB powers of 1024; a bare number is bytes. Fails on any other
/// form, and on sizes beyond the signed 64-bit range, with a message quoting the input.
Result<std::int64_t> ParseStorageSize(std::string_view sizeStr);

}  // namespace nimbrel::storageutil
