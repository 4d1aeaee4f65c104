// nimbrel-archive-bench ARCHIVE DIR: archives DIR into ARCHIVE with the
// workdir archiver, exactly as `run` does. Used by bench/archive.sh.
#include <cstdio>

#include "pkg/ziputil/ziputil.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DIR\n", argv[0]);
    return 2;
  }
  auto r = nimbrel::ziputil::CreateZipFile(argv[1], argv[2]);
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
