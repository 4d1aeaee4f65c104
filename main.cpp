// Start-up and exit status only; everything else lives in cmd/ and pkg/.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "pkg/config/config.h"
#include "lib/dotenv/dotenv.h"
#include "lib/http/http.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"
#include "pkg/requestid/requestid.h"

using namespace nimbrel;

namespace {

// Hidden settings for tests, which cannot wait a minute for a stalled server:
// the HTTP layer's idle limit and answer ceiling in milliseconds.
void applyHTTPLimits() {
  http::Limits limits = http::DefaultLimits();
  auto read = [](const char* name, std::chrono::milliseconds& into) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return;
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0) into = std::chrono::milliseconds(ms);
  };
  read("NIMBREL_HTTP_IDLE_MS", limits.idleTimeout);
  read("NIMBREL_HTTP_ANSWER_MS", limits.answerTimeout);
  http::SetDefaultLimits(limits);
}

}  // namespace

int main(int argc, char** argv) {
  // .env first, so that it can supply LOG_LEVEL, NCP_URL and the rest.
  std::vector<std::string> envProblems = dotenv::Load(".env");

  applyHTTPLimits();
  logger::Logger& log = logger::GetLogger();
  for (const auto& problem : envProblems) log.Warning("Ignoring " + problem);

  if (auto loaded = config::Load(); !loaded) {
    log.Error(fmt::format("Error loading config: {}", loaded.error()));
    return 1;
  }

  std::string reqID;
  try {
    reqID = requestid::Get();
  } catch (const std::exception& e) {
    log.Error(e.what());
    return 1;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  // With --json standard output holds the document alone, so this line, like
  // every other log line of such a run, goes to standard error.
  logger::StreamLogger toStandardError(std::cerr, std::cerr, log.IsDebug());
  logger::Logger& startLog = jsonout::Requested(args) ? toStandardError : log;

  auto root = cmd::NewRootCmd();
  startLog.Debug(fmt::format("reqID:{} API Servers\n  NCP={},\n  AIML={}", reqID,
                             http::RedactURL(ncp::BaseURL()), http::RedactURL(ncp::AIMLBaseURL())));
  cmd::AddCommands(*root);

  return root->Execute(args, iostreams::System());
}
