#pragma once

#include <string>

namespace nimbrel::uniqueid {

/// A new unique text for temporary file names: "<unix seconds>-<nanoseconds>-<pid>-<8 hex digits>".
std::string Generate();

}  // namespace nimbrel::uniqueid
