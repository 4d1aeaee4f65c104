/*
 * Turns the command line into an Options value, starting from the defaults in the struct and
 * overwriting them flag by flag. ParseOptions walks argv once, splits each flag into name and
 * optional value, and hands numbers and durations to parseInt and ParseDuration, which check the
 * form while the caller checks the range. The first problem ends parsing with a message meant for
 * the user. Rules that span two flags are checked after the loop, so flag order does not matter
 * for them.
 */
#include "tools/ncp-emulator/options.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "tools/ncp-emulator/clock.h"

namespace nimbrel::emulator {

namespace {

// The whole text must be consumed: "80x" stops at the x and is refused, as are an empty text, a
// leading plus sign or space, and values beyond 64 bits. A minus sign is accepted, so callers
// check the sign themselves.
Result<int64_t> parseInt(std::string_view flag, std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Fail(fmt::format("{}: \"{}\" is not a whole number", flag, text));
  }
  return v;
}

}  // namespace

// Adds up number and unit pairs from left to right. For "1h30m" the first round adds 1 * 3600, the
// second 30 * 60, giving 5400 seconds. Units may come in any order or repeat.
Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Fail("empty duration");
  int64_t total = 0;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Each round must begin with a digit, which refuses signs, spaces and a unit without a number,
    // such as "h".
    if (start == i) return Fail(fmt::format("\"{}\" is not a duration (e.g. 3600, 90s, 15m, 2h, 1h30m)", text));
    int64_t n = 0;
    std::from_chars(text.data() + start, text.data() + i, n);
    // Stays 1 when the text ends after the digits, so a plain "3600" means seconds.
    int64_t unit = 1;
    if (i < text.size()) {
      switch (text[i]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default:
          return Fail(fmt::format("\"{}\" is not a duration (e.g. 3600, 90s, 15m, 2h, 1h30m)", text));
      }
      ++i;
    } else if (any) {
      // A bare number is allowed only on its own. In "1h30" the 30 could mean minutes or seconds,
      // so it is refused rather than guessed.
      return Fail(fmt::format("\"{}\" is not a duration: a unit is missing after {}", text, n));
    }
    total += n * unit;
    any = true;
  }
  return std::chrono::seconds(total);
}

std::string Usage() {
  // The defaults shown here are typed by hand and must be kept in step with Options. For example,
  // 16384 MB is the same amount as the 16 << 30 bytes set there.
  return R"(ncp-emulator: a local Nimbrel control plane (NCP) for trying nimbrel and for tests.

Usage: ncp-emulator [flags]

  --port N                 TCP port (default 8642; 0 picks a free one and prints it)
  --host ADDR              address to bind (default 127.0.0.1; loopback only)
  --allow-remote           permit a --host that is not a loopback address
  --data-dir DIR           scratch dirs, uploads and job outputs (default: a temp dir,
                           removed at shutdown)
  --state-file FILE        keep accounts, clusters, jobs and stores in FILE across restarts
  --tls-cert FILE          serve HTTPS with this PEM certificate (needs --tls-key)
  --tls-key FILE           PEM private key of --tls-cert
  --out-of-date-before D   report builds older than D (YYYY-MM-DD) as out of date
  --job-timeout DUR        time limit of one job (default 1h; e.g. 90s, 15m, 2h)
  --token-ttl DUR          lifetime of access tokens (default 1h)
  --stage-delay-ms N       pause between launch stages (default 150)
  --keep-scratch           keep each job's unpacked workdir after it ends
  --max-upload-mb N        largest accepted upload (default 16384)
  --print-port             print "listening on URL" on stdout once ready
  --quiet                  no request log on stderr
  --seed-email EMAIL       create this account at start; its password is read from
                           the environment variable named by --seed-password-env
  --seed-password-env VAR  (default NCP_EMULATOR_SEED_PASSWORD)
  --seed-name NAME         (default "Demo User")
  --seed-organization ORG  (default "Demo Org")
  --storage-cloud CLOUD    where jobs report their outputs: aws (default) or azure
  --azure-storage-account NAME   storage account reported for azure (default nimbrelemulator)
  --s3-endpoint URL        S3 endpoint reported with job details (for a local S3 emulator)

Temporary cloud credentials handed out by /api/v1/access-key/ and
/api/v1/get-azure-credential/ come from NCP_EMULATOR_AWS_ACCESS_KEY_ID,
NCP_EMULATOR_AWS_SECRET_ACCESS_KEY, NCP_EMULATOR_AZURE_TENANT_ID,
NCP_EMULATOR_AZURE_CLIENT_ID, NCP_EMULATOR_AZURE_CLIENT_SECRET and
NCP_EMULATOR_AZURE_SUBSCRIPTION_ID (placeholders when unset).
SIGINT or SIGTERM stops running jobs, saves the state and exits.
)";
}

Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes effect as soon as it is reached, so later arguments are not looked at, but a bad flag
    // before it is reported first.
    if (arg == "--help" || arg == "-h") return Fail("help");
    if (!arg.starts_with("--")) return Fail(fmt::format("unexpected argument \"{}\"", arg));
    std::string name(arg.substr(2));
    std::optional<std::string> value;
    // Splits at the first equals sign only, so a value may contain more of them. "--host=" yields
    // a value that is present but empty, which differs from no value at all.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Switches refuse the "--quiet=1" form, so that "--quiet=false" cannot turn one on by
    // surprise.
    auto boolFlag = [&](bool& target) -> Result<> {
      if (value) return Fail(fmt::format("--{} takes no value", name));
      target = true;
      return {};
    };
    // Prefers the value after the equals sign, else takes the next argument and advances the
    // loop's own index past it. That argument is taken as it is, even when it starts with dashes.
    auto next = [&]() -> Result<std::string> {
      if (value) return *value;
      if (i + 1 >= argc) return Fail(fmt::format("--{} needs a value", name));
      return std::string(argv[++i]);
    };
    Result<> r;
    if (name == "allow-remote") {
      r = boolFlag(o.allowRemote);
    } else if (name == "print-port") {
      r = boolFlag(o.printPort);
    } else if (name == "keep-scratch") {
      r = boolFlag(o.keepScratch);
    } else if (name == "quiet") {
      r = boolFlag(o.quiet);
    } else {
      auto v = next();
      if (!v) return Fail(v.error());
      const std::string& s = *v;
      std::string flag = "--" + name;
      if (name == "port") {
        auto n = parseInt(flag, s);
        if (!n) return Fail(n.error());
        // Zero is valid and asks for a free port.
        if (*n < 0 || *n > 65535) return Fail(fmt::format("--port: {} is not a TCP port", *n));
        o.port = static_cast<int>(*n);
      } else if (name == "host") {
        o.host = s;
      } else if (name == "data-dir") {
        o.dataDir = s;
      } else if (name == "state-file") {
        o.stateFile = s;
      } else if (name == "tls-cert") {
        o.tlsCert = s;
      } else if (name == "tls-key") {
        o.tlsKey = s;
      } else if (name == "out-of-date-before") {
        auto t = ParseDate(s);
        if (!t) return Fail(fmt::format("--out-of-date-before: \"{}\" is not a date (YYYY-MM-DD)", s));
        o.outOfDateBefore = *t;
      } else if (name == "job-timeout" || name == "token-ttl") {
        auto d = ParseDuration(s);
        if (!d) return Fail(fmt::format("{}: {}", flag, d.error()));
        // "0s" is a well-formed duration, so ParseDuration accepts it and the refusal has to
        // happen here.
        if (d->count() <= 0) return Fail(fmt::format("{}: must be above zero", flag));
        (name == "job-timeout" ? o.jobTimeout : o.tokenTTL) = *d;
      } else if (name == "stage-delay-ms") {
        auto n = parseInt(flag, s);
        if (!n) return Fail(n.error());
        // Zero is allowed here, unlike for the durations above.
        if (*n < 0) return Fail(fmt::format("{}: must not be negative", flag));
        o.stageDelay = std::chrono::milliseconds(*n);
      } else if (name == "max-upload-mb") {
        auto n = parseInt(flag, s);
        if (!n) return Fail(n.error());
        if (*n <= 0) return Fail(fmt::format("{}: must be above zero", flag));
        // Megabytes to bytes by a factor of 2^20: 512 becomes 536870912.
        o.maxUploadBytes = *n << 20;
      } else if (name == "seed-email") {
        o.seedEmail = s;
      } else if (name == "seed-name") {
        o.seedName = s;
      } else if (name == "seed-organization") {
        o.seedOrganization = s;
      } else if (name == "seed-password-env") {
        o.seedPasswordEnv = s;
      } else if (name == "storage-cloud") {
        if (s != "aws" && s != "azure") return Fail(fmt::format("--storage-cloud: \"{}\" is not aws or azure", s));
        o.storageCloud = s;
      } else if (name == "azure-storage-account") {
        o.azureStorageAccount = s;
      } else if (name == "s3-endpoint") {
        o.s3Endpoint = s;
      } else {
        return Fail(fmt::format("unknown flag \"--{}\" (see --help)", name));
      }
    }
    // Only the switches report through r; flags with values return their errors directly.
    if (!r) return Fail(r.error());
  }
  // Both or neither: the test fails when exactly one of the two is empty.
  if (o.tlsCert.empty() != o.tlsKey.empty()) return Fail("--tls-cert and --tls-key go together");
  // When a flag with a value is repeated, the last one wins.
  return o;
}

}  // namespace nimbrel::emulator
