#include "tests/support/ncp_emulator.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace nimbrel::testing {

namespace fs = std::filesystem;

namespace {

void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Receiver {
  std::string body;
  std::string pending;
  const std::function<bool(const std::string&)>* onLine = nullptr;
};

size_t receive(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Receiver*>(user);
  r->body.append(data, size * n);
  if (r->onLine && *r->onLine) {
    r->pending.append(data, size * n);
    for (size_t pos; (pos = r->pending.find('\n')) != std::string::npos;) {
      std::string line = r->pending.substr(0, pos);
      r->pending.erase(0, pos + 1);
      if (!(*r->onLine)(line)) return 0;  // hang up
    }
  }
  return size * n;
}

HttpReply perform(CURL* curl, Receiver& rx, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // tests never go through the machine's proxy
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rx);
  HttpReply reply;
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rx.onLine && *rx.onLine && !rx.pending.empty()) (*rx.onLine)(rx.pending);
  reply.body = std::move(rx.body);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

curl_slist* authHeaders(const std::string& token, curl_slist* list = nullptr) {
  if (!token.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + token).c_str());
  return list;
}

void addEntry(archive* a, const ZipEntry& e) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, e.name.c_str());
  archive_entry_set_mtime(entry, 1700000000, 0);
  switch (e.type) {
    case ZipEntry::Type::kDir:
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, e.mode == 0644 ? 0755 : e.mode);
      break;
    case ZipEntry::Type::kLink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.linkTarget.c_str());
      break;
    case ZipEntry::Type::kFile:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
      break;
  }
  if (archive_write_header(a, entry) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("zip header: ") + archive_error_string(a));
  }
  if (e.type == ZipEntry::Type::kFile && !e.content.empty()) {
    archive_write_data(a, e.content.data(), e.content.size());
  }
  archive_entry_free(entry);
}

}  // namespace

void WriteZip(const fs::path& zip, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, zip.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write " + zip.string());
  for (const auto& e : entries) addEntry(a, e);
  archive_write_close(a);
  archive_write_free(a);
}

void ZipDirectory(const fs::path& dir, const fs::path& zip, bool compress) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (!compress) archive_write_set_format_option(a, "zip", "compression", "store");
  if (archive_write_open_filename(a, zip.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write " + zip.string());
  std::vector<char> buf(1 << 20);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    struct stat st{};
    lstat(it->path().c_str(), &st);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, (S_ISDIR(st.st_mode) ? rel + "/" : rel).c_str());
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    archive_entry_set_perm(entry, st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, fs::read_symlink(it->path()).c_str());
    } else if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, st.st_size);
    }
    archive_write_header(a, entry);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) archive_write_data(a, buf.data(), static_cast<size_t>(in.gcount()));
      }
    }
    archive_entry_free(entry);
    if (S_ISLNK(st.st_mode)) it.disable_recursion_pending();
  }
  archive_write_close(a);
  archive_write_free(a);
}

EmulatorProcess::EmulatorProcess(const fs::path& workDir, std::vector<std::string> extraArgs,
                                 std::vector<std::string> extraEnv) {
#ifndef NIMBREL_EMULATOR
  throw std::runtime_error("the ncp-emulator target is not part of this build");
#else
  dataDir_ = workDir / "emulator-data";
  logFile_ = workDir / "emulator.log";
  std::vector<std::string> args = {NIMBREL_EMULATOR, "--port",        "0", "--print-port", "--stage-delay-ms",
                                   "0",              "--data-dir",    dataDir_.string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // A fixed environment: nothing of the machine's leaks into the test.
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + workDir.string(),
                                  "TMPDIR=" + workDir.string(), "LANG=C.UTF-8"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  const std::string prefix = "listening on ";
  if (!text.starts_with(prefix) || text.find('\n') == std::string::npos) {
    Stop();
    throw std::runtime_error("the emulator did not start: " + text + Log());
  }
  url_ = text.substr(prefix.size(), text.find('\n') - prefix.size());
  curlInitOnce();
#endif
}

EmulatorProcess::~EmulatorProcess() { Stop(); }

int EmulatorProcess::Stop() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EmulatorProcess::Log() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HttpReply EmulatorProcess::Call(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& token) const {
  CURL* curl = curl_easy_init();
  Receiver rx;
  std::string url = url_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_slist* headers = authHeaders(token);
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  return perform(curl, rx, headers);
}

HttpReply EmulatorProcess::Upload(const std::string& path, const std::string& token,
                                  const std::vector<std::pair<std::string, std::string>>& fields, const fs::path& zip,
                                  const std::function<bool(const std::string&)>& onLine) const {
  CURL* curl = curl_easy_init();
  Receiver rx;
  rx.onLine = &onLine;
  std::string url = url_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  if (!zip.empty()) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "zip_file");
    curl_mime_filedata(part, zip.c_str());
    curl_mime_type(part, "application/octet-stream");
  }
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  HttpReply reply = perform(curl, rx, authHeaders(token));
  curl_mime_free(mime);
  return reply;
}

std::string EmulatorProcess::SignupAndLogin(const std::string& email, const std::string& password) const {
  nlohmann::json signup = {{"email", email},
                           {"name", "Test User"},
                           {"organization", email.substr(0, 32)},
                           {"password", password},
                           {"passwordConfirmation", password}};
  HttpReply s = Call("POST", "/api/v1/signup/", signup);
  if (s.status != 200) throw std::runtime_error("signup failed: " + s.body + s.error);
  HttpReply l = Call("POST", "/api/v1/login/", nlohmann::json{{"email", email}, {"password", password}});
  if (l.status != 200) throw std::runtime_error("login failed: " + l.body + l.error);
  return l.Json().value("accessToken", "");
}

}  // namespace nimbrel::testing
