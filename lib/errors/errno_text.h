#pragma once
// The system's text for an errno value, for messages that name a failed call.

#include <cstring>
#include <string>

namespace nimbrel::errors {

inline std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace nimbrel::errors
