#pragma once
// Command-line settings of the emulator.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/errors/errors.h"

namespace nimbrel::emulator {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8642;
  bool allowRemote = false;      ///< permit a --host that is not a loopback address
  std::string dataDir;           ///< scratch dirs, uploads and job outputs; empty: a temp dir
  std::string stateFile;         ///< JSON state kept across restarts; empty: memory only
  std::string tlsCert, tlsKey;   ///< HTTPS when both are set
  std::optional<int64_t> outOfDateBefore;  ///< Unix seconds; builds older are "outOfDate"
  std::chrono::seconds jobTimeout{3600};
  std::chrono::seconds tokenTTL{3600};
  std::chrono::milliseconds stageDelay{150};  ///< pause between launch stages, for a visible bar
  bool printPort = false;
  bool keepScratch = false;      ///< keep each job's unpacked workdir after it ends
  bool quiet = false;            ///< no request log on stderr
  int64_t maxUploadBytes = int64_t{16} << 30;

  // Seed account created at start when seedEmail is set; the password comes from
  // the environment so it never shows up in the process list.
  std::string seedEmail, seedName = "Demo User", seedOrganization = "Demo Org";
  std::string seedPasswordEnv = "NCP_EMULATOR_SEED_PASSWORD";

  // Where jobs say their outputs live, so `job download` can be pointed at a
  // local object-storage emulator. The bucket (AWS) or container (Azure) is the
  // cluster's name, as on the platform.
  std::string storageCloud = "aws";           ///< "aws" or "azure"
  std::string azureStorageAccount = "nimbrelemulator";
  std::string s3Endpoint;                     ///< reported with job details when set
};

/// Parses argv; returns the options or a message naming the bad flag.
/// `--help` yields the failure text "help" so the caller can print Usage().
Result<Options> ParseOptions(int argc, char** argv);
std::string Usage();

/// "3600", "90s", "15m", "2h", "1h30m" -> seconds.
Result<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace nimbrel::emulator
