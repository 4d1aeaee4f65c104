// ncp-emulator: start-up, the data directory, the seed account, and a clean
// shutdown on SIGINT/SIGTERM (running jobs are stopped, the state is saved).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tools/ncp-emulator/context.h"
#include "tools/ncp-emulator/options.h"
#include "tools/ncp-emulator/routes.h"
#include "tools/ncp-emulator/server.h"

namespace fs = std::filesystem;
using namespace nimbrel::emulator;

namespace {

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& message) {
  fmt::print(stderr, "ncp-emulator: {}\n", message);
  return 1;
}

// Sets temporary only when the directory was made here, which is what keeps main from deleting a
// directory the user named.
nimbrel::Result<fs::path> prepareDataDir(const Options& opts, bool& temporary) {
  std::error_code ec;
  fs::path dir;
  if (opts.dataDir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ncp-emulator-XXXXXX";
    // mkdtemp overwrites the X characters in place, so pattern must be a writable buffer and holds
    // the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return nimbrel::Fail(fmt::format("cannot make a data directory in {}", pattern));
    dir = pattern;
    temporary = true;
  } else {
    dir = opts.dataDir;
    fs::create_directories(dir, ec);
    if (ec) return nimbrel::Fail(fmt::format("cannot make data directory {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);  // job outputs are the users' data
  }
  for (const char* sub : {"uploads", "scratch", "outputs"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return nimbrel::Fail(fmt::format("cannot prepare {}: {}", (dir / sub).string(), ec.message()));
  }
  // Leftovers of an earlier process that was killed.
  for (const char* sub : {"uploads", "scratch"}) {
    // The outputs directory is left out on purpose of this loop: results of earlier runs stay
    // available. If a directory cannot be listed, the iterator starts at its end and the loop does
    // nothing.
    for (auto& entry : fs::directory_iterator(dir / sub, ec)) fs::remove_all(entry.path(), ec);
  }
  // The directory exists by now, as canonical requires; the result is absolute and free of
  // symbolic links.
  return fs::canonical(dir);
}

// Does nothing without a seed email. The password is required even if the account turns out to
// exist already.
nimbrel::Result<> seedAccount(Context& ctx) {
  const Options& o = ctx.opts;
  if (o.seedEmail.empty()) return {};
  const char* password = std::getenv(o.seedPasswordEnv.c_str());
  if (!password || !*password) {
    return nimbrel::Fail(fmt::format("--seed-email needs the password in the environment variable {}", o.seedPasswordEnv));
  }
  // With a kept state file the account may be there from an earlier start, so a repeated start
  // must succeed without creating it again. The comparison uses the normalized form of the
  // address.
  bool exists = false;
  ctx.state.Read([&](const Data& data) {
    for (const auto& u : data.users) {
      if (auto e = NormalizeEmail(o.seedEmail); e && u.email == *e) exists = true;
    }
  });
  if (exists) return {};
  FieldErrors errors;
  if (!CreateAccount(ctx, o.seedEmail, o.seedName, o.seedOrganization, password, errors)) {
    std::string text;
    for (const auto& [field, messages] : errors) {
      for (const auto& m : messages) text += fmt::format(" {}: {}", field, m);
    }
    return nimbrel::Fail("cannot create the seed account:" + text);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseOptions(argc, argv);
  if (!parsed) {
    // The text "help" is an agreed marker from ParseOptions, not an error: usage goes to stdout
    // with status 0, while real errors go to stderr with status 1.
    if (parsed.error() == "help") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    return fail(parsed.error() + "\nRun ncp-emulator --help for the flags.");
  }
  Options opts = *parsed;
  if (!opts.allowRemote && !isLoopback(opts.host)) {
    return fail(fmt::format("--host {} is not a loopback address; the emulator has no real accounts or isolation. "
                            "Pass --allow-remote to serve it anyway.",
                            opts.host));
  }

  // Signals are taken by one waiting thread; every other thread (and, through
  // the inherited mask, none of the jobs, which reset it) leaves them alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must happen before a thread is started, because threads inherit the mask, and sigwait below
  // needs the signals blocked to collect them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  bool temporaryData = false;
  auto dataDir = prepareDataDir(opts, temporaryData);
  if (!dataDir) return fail(dataDir.error());
  Context ctx(opts, *dataDir);
  // Load comes before seeding so that seedAccount sees the accounts already kept.
  if (auto loaded = ctx.state.Load(); !loaded) return fail(loaded.error());
  if (auto seeded = seedAccount(ctx); !seeded) return fail(seeded.error());

  EmulatorServer server(ctx);
  auto port = server.Bind();
  if (!port) return fail(port.error());
  // A colon marks an IPv6 address, which needs brackets in a URL: ::1 becomes [::1].
  std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
  std::string url = fmt::format("{}://{}:{}", server.IsTLS() ? "https" : "http", host, *port);
  ctx.selfURL = url;
  fmt::print(stderr, "ncp-emulator: serving {} (data in {}, state {})\n", url, dataDir->string(),
             opts.stateFile.empty() ? "in memory only" : "in " + opts.stateFile);
  // With port 0 the caller cannot know the port in advance, so the line is printed even without
  // the flag. The flush matters when stdout is a pipe, which is buffered.
  if (opts.printPort || opts.port == 0) {
    fmt::print("listening on {}\n", url);
    std::fflush(stdout);
  }

  std::thread serving([&] {
    if (!server.Serve() && !ctx.shuttingDown) {
      fmt::print(stderr, "ncp-emulator: the server stopped unexpectedly\n");
      // Wakes the sigwait in main, so an unexpected stop takes the same shutdown path as a signal
      // from outside.
      kill(getpid(), SIGTERM);
    }
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  fmt::print(stderr, "ncp-emulator: {} received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  // Set before the server is stopped, so the serving thread does not take the end of Serve for a
  // failure.
  ctx.shuttingDown = true;
  ctx.jobs.CancelAll();
  // Cancelled jobs get up to 15 seconds to finish; after that shutdown goes on regardless.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (ctx.jobs.Running() > 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server.Stop();
  serving.join();
  // Removed only after the serving thread has been joined.
  if (temporaryData) {
    std::error_code ec;
    fs::remove_all(*dataDir, ec);
  }
  return 0;
}
