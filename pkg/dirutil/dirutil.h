#pragma once
// Questions about directories on the local file system.

#include <string>

namespace nimbrel::dirutil {

/// True when the path exists and is a directory (links followed); false when
/// it does not exist or cannot be examined.
bool IsValidDirectory(const std::string& dir);

}  // namespace nimbrel::dirutil
