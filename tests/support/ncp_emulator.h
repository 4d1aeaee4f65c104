#pragma once
// Runs the real ncp-emulator binary on 127.0.0.1 for a test, with a small HTTP
// client for its API (JSON calls and streamed multipart uploads) and a zip
// writer for upload fixtures.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nimbrel::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::string error;  ///< transport failure, empty when a reply arrived
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

/// One entry of a hand-made zip: a file (content), a directory, or a link.
struct ZipEntry {
  std::string name;
  std::string content;
  enum class Type { kFile, kDir, kLink } type = Type::kFile;
  unsigned mode = 0644;
  std::string linkTarget = {};  // an initialiser, so brace lists may leave it out
};

/// Writes the entries as a zip archive.
void WriteZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);
/// Zips a directory tree (relative names, modes kept, links stored as links).
void ZipDirectory(const std::filesystem::path& dir, const std::filesystem::path& zip, bool compress = true);

class EmulatorProcess {
 public:
  /// Starts the emulator with --port 0 and a data directory below workDir, plus
  /// the extra arguments; extraEnv entries are "NAME=value".
  EmulatorProcess(const std::filesystem::path& workDir, std::vector<std::string> extraArgs = {},
                  std::vector<std::string> extraEnv = {});
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  /// SIGTERM and wait; returns the exit status (-1 when killed by a signal).
  int Stop();
  const std::string& Url() const { return url_; }
  const std::filesystem::path& DataDir() const { return dataDir_; }
  /// What the emulator wrote on standard error so far.
  std::string Log() const;

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& token = "") const;
  HttpReply Call(const std::string& method, const std::string& path, const char* body,
                 const std::string& token = "") const {
    return Call(method, path, std::string(body), token);
  }
  HttpReply Call(const std::string& method, const std::string& path, const nlohmann::json& body,
                 const std::string& token = "") const {
    return Call(method, path, body.dump(), token);
  }
  /// POSTs a multipart form (fields in order, then the archive as zip_file,
  /// streamed from disk) and hands each line of the answer to onLine as it
  /// arrives (returning false hangs up); the reply's body holds the answer.
  HttpReply Upload(const std::string& path, const std::string& token,
                   const std::vector<std::pair<std::string, std::string>>& fields,
                   const std::filesystem::path& zip,
                   const std::function<bool(const std::string&)>& onLine = {}) const;

  /// Signs up (organisation named after the address) and logs in; returns the access token.
  std::string SignupAndLogin(const std::string& email, const std::string& password = "Str0ng-Passw0rd!") const;

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::filesystem::path dataDir_, logFile_;
};

}  // namespace nimbrel::testing
