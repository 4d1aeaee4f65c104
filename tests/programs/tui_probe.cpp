// Runs pieces of the terminal layer on whatever terminal it is started on, for
// the pseudo-terminal tests. Modes:
//   editor PLACEHOLDER      run the line editor ("bad" is rejected once)
//   hidden                  read a hidden line
//   killed raw|echo SIGNAL  a child takes the terminal and is killed by SIGNAL
//   stream FILE MARKER      a child streams FILE, then keeps the stream open;
//                           interrupting it creates MARKER
// After the action each mode prints the terminal's mode, so tests can see that
// it was given back, and for child modes how the child ended.

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/iostreams/iostreams.h"
#include "pkg/richstreamer/richstreamer.h"
#include "pkg/tui/rawmode.h"
#include "pkg/tui/terminal.h"

using namespace nimbrel;

namespace {

void printMode() {
  termios t{};
  tcgetattr(0, &t);
  std::printf("\nMODE echo=%s icanon=%s isig=%s\n", (t.c_lflag & ECHO) ? "on" : "off",
              (t.c_lflag & ICANON) ? "on" : "off", (t.c_lflag & ISIG) ? "on" : "off");
  std::fflush(stdout);
}

void printChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    std::printf("\nCHILD signal=%d\n", WTERMSIG(status));
  } else {
    std::printf("\nCHILD exit=%d\n", WEXITSTATUS(status));
  }
  std::fflush(stdout);
}

int editor(const char* placeholder) {
  auto& io = iostreams::System();
  tui::LineEditor ed(tui::LineEditorOptions{.prompt = "> ", .placeholder = placeholder});
  bool rejected = false;
  auto r = tui::RunLineEditor(io, ed, [&](tui::LineEditor& e) {
    if (e.Text() != "bad" || rejected) return true;
    rejected = true;
    e.Clear();
    e.SetPlaceholder("Invalid input. Try again");
    return false;
  });
  if (!r) {
    std::cout << "RESULT error: " << r.error() << std::endl;
  } else if (r->outcome == tui::EditOutcome::Cancelled) {
    std::cout << "RESULT cancelled" << std::endl;
  } else {
    std::cout << "RESULT submitted [" << r->text << "]" << std::endl;
  }
  printMode();
  return 0;
}

int hidden() {
  auto& io = iostreams::System();
  auto line = tui::ReadHiddenLine(io, "Password: ");
  std::cout << "\n";
  if (line) {
    std::cout << "GOT [" << *line << "]" << std::endl;
  } else {
    std::cout << "GOT error: " << line.error() << std::endl;
  }
  printMode();
  return 0;
}

int killed(const char* what, int sig) {
  int ready[2];
  if (pipe(ready) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (std::strcmp(what, "raw") == 0) {
      auto raw = tui::RawMode::Enter(0);
      if (!raw) _exit(3);
      if (write(ready[1], "x", 1) != 1) _exit(4);
      for (;;) pause();
    }
    auto off = tui::EchoOff::Enter(0);
    if (!off) _exit(3);
    if (write(ready[1], "x", 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char b;
  if (read(ready[0], &b, 1) != 1) return 5;
  std::printf("TAKEN\n");
  std::fflush(stdout);
  kill(pid, sig);
  printChild(pid);
  printMode();
  return 0;
}

int stream(const char* file, const char* marker) {
  pid_t pid = fork();
  if (pid == 0) {
    auto& io = iostreams::System();
    std::ifstream in(file, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    auto result = richstreamer::StreamRealtime(
        io,
        [&](const richstreamer::ChunkSink& sink) -> Result<void> {
          std::string line;
          while (std::getline(body, line)) {
            if (line == "PAUSE") {
              for (;;) pause();  // the connection stays open
            }
            if (line == "DROP") return Fail("connection reset by peer");
            if (!sink(line + "\n")) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
          }
          return {};
        },
        {.ClusterID = "", .OnInterrupt = [marker] { std::ofstream(marker) << "cleaned"; }});
    if (!result) {
      std::cout << "STREAM error streaming response: " << result.error() << std::endl;
      _exit(1);
    }
    std::cout << "STREAM success=" << result->Success << " cluster=" << result->ClusterID
              << " job=" << result->JobID << std::endl;
    _exit(0);
  }
  // Signals sent to the whole group are for the child; this process stays to report.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_IGN);
  printChild(pid);
  printMode();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "editor") == 0) return editor(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "hidden") == 0) return hidden();
  if (argc >= 4 && std::strcmp(argv[1], "killed") == 0) return killed(argv[2], std::atoi(argv[3]));
  if (argc >= 4 && std::strcmp(argv[1], "stream") == 0) return stream(argv[2], argv[3]);
  std::fprintf(stderr, "usage: tui_probe editor|hidden|killed|stream ...\n");
  return 2;
}
