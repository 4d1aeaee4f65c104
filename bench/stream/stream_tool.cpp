// The live-log renderer on its own, for bench/stream.sh: renders a job log
// read from standard input (fed by curl from a local server) exactly as `run`
// renders the answer's body: plain mode when standard output is a file or a
// pipe, display mode under a terminal. Prints nothing else; exits 0 when the
// log reported success.
//
//   curl -sS URL | nimbrel-stream-bench > out.txt

#include <iostream>

#include "pkg/iostreams/iostreams.h"
#include "pkg/richstreamer/richstreamer.h"

int main() {
  std::ios::sync_with_stdio(false);
  auto& io = nimbrel::iostreams::System();
  auto result = nimbrel::richstreamer::StreamRealtime(io, std::cin, {});
  if (!result) {
    std::cerr << "error streaming response: " << result.error() << "\n";
    return 1;
  }
  return result->Success ? 0 : 1;
}
