/*
 * Answers whether a path is a directory, counting any stat failure as no.
 */
#include "pkg/dirutil/dirutil.h"

#include <sys/stat.h>

namespace nimbrel::dirutil {

bool IsValidDirectory(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace nimbrel::dirutil
