// Runs `cli update`'s steps in a process of its own, for the tests that
// interrupt an update: a signal must end this process, not the test runner,
// and a child forked from a test process that already runs server threads
// can hang. Usage: update_probe URL PUBLIC_KEY PROGRAM
// The staged download goes beside PROGRAM; the exit status is the update's.
#include <sys/resource.h>

#include <cstdio>

#include "cmd/clicmd/clicmd.h"
#include "pkg/iostreams/iostreams.h"

using namespace nimbrel;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_probe URL PUBLIC_KEY PROGRAM\n");
    return 2;
  }
  // A SIGQUIT must not leave a core file behind.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  clicmd::UpdateSettings settings;
  settings.os = "linux";
  settings.arch = "amd64";
  settings.downloadURL = argv[1];
  settings.publicKey = argv[2];
  settings.executable = argv[3];
  Outcome outcome = clicmd::Update(iostreams::System(), settings);
  return outcome ? 0 : 1;
}
