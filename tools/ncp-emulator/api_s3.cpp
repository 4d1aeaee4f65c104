// A read-only S3-compatible endpoint over the job outputs the emulator keeps
// (<data-dir>/outputs/<cluster name>/<job id>/...), so that `job download`
// can fetch them: GetBucketLocation, ListObjectsV2 and GetObject under /s3/,
// path-style. Every request must be signed (AWS Signature V4) with the access
// key and secret that /api/v1/access-key/ hands out, and carry a session token
// it handed out. Only regular files are served; links are never followed.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "pkg/requestid/requestid.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {
namespace {

namespace fs = std::filesystem;

// Guards gTokens, which RememberSessionToken fills and checkSignature reads; httplib runs handlers
// on several threads, so both take this lock.
std::mutex gTokensMu;
// Session tokens that count as known when no fixed token is set in the environment. They live only
// in memory, so a restart forgets them.
std::set<std::string> gTokens;

// A variable that is set but empty counts as unset and yields the fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Two lower-case digits per byte, high half first: 0xAF becomes "af". The case matters, because
// checkSignature compares this text byte for byte with the client's signature.
std::string hex(const unsigned char* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += k[p[i] >> 4];
    out += k[p[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

// HMAC-SHA256 as 32 raw bytes, not hex, because checkSignature feeds each result in as the key of
// the next call.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Escapes everything outside the unreserved set as %XX with upper-case digits, the form Signature
// V4 signs: "a b" becomes "a%20b". With keepSlash a path keeps its separators; without it "/"
// becomes "%2F", as query names and values need. The loop variable is unsigned so that isalnum and
// the shift get no negative value.
std::string uriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reverses uriEncode. A "%" without two hex digits after it is copied as it stands, so "100%"
// comes back unchanged and stoi only ever sees valid digits. "+" is not turned into a space.
std::string uriDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Bucket names, prefixes and keys are arbitrary text, so a file called "a&b" has to be written as
// "a&amp;b" to keep the XML well formed.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only the message is escaped; the code goes into the XML as given, so pass a plain word there.
void sendError(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  res.status = status;
  res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message></Error>",
                              code, xmlEscape(message)),
                  "application/xml");
}

// The query as decoded (name, value) pairs.
std::multimap<std::string, std::string> rawQuery(const httplib::Request& req) {
  return std::multimap<std::string, std::string>(req.params.begin(), req.params.end());
}

// Checks the request's Signature V4; on failure answers and returns false.
bool checkSignature(const httplib::Request& req, httplib::Response& res) {
  std::string auth = req.get_header_value("Authorization");
  const std::string kAlg = "AWS4-HMAC-SHA256 ";
  if (!auth.starts_with(kAlg)) {
    sendError(res, 403, "AccessDenied", "Requests must be signed with AWS Signature Version 4.");
    return false;
  }
  std::map<std::string, std::string> parts;
  // What follows the algorithm is a comma-separated list of name=value items. "Credential=A,
  // SignedHeaders=host, Signature=f" fills three entries; the blank after each comma is stripped,
  // an item without "=" is ignored, and a repeated name keeps its last value.
  std::string_view rest = std::string_view(auth).substr(kAlg.size());
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos) parts[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
  }
  // A missing item reads as an empty string here and is refused below, together with a scope that
  // lacks its five parts.
  std::string credential = parts["Credential"], signedHeaders = parts["SignedHeaders"], signature = parts["Signature"];
  // Credential: KEY/DATE/REGION/SERVICE/aws4_request
  std::vector<std::string> scope;
  // Splits at every slash and keeps empty parts, so "K/20240102/us-east-1/s3/aws4_request" gives
  // exactly five.
  for (size_t start = 0;;) {
    auto slash = credential.find('/', start);
    scope.push_back(credential.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (scope.size() != 5 || scope[4] != "aws4_request" || signedHeaders.empty() || signature.empty()) {
    sendError(res, 400, "AuthorizationHeaderMalformed", "The authorization header is malformed.");
    return false;
  }
  if (scope[0] != envOr("NCP_EMULATOR_AWS_ACCESS_KEY_ID", "S3RVER")) {
    sendError(res, 403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
    return false;
  }
  std::string amzDate = req.get_header_value("x-amz-date");
  struct tm tm {};
  // Sixteen characters is the full length of a stamp such as 20240102T030405Z. Its first eight
  // must equal the scope's date, because that date also goes into the signing key.
  if (amzDate.size() != 16 || !strptime(amzDate.c_str(), "%Y%m%dT%H%M%SZ", &tm) || amzDate.substr(0, 8) != scope[1]) {
    sendError(res, 403, "AccessDenied", "The request's x-amz-date is missing or does not match its credential scope.");
    return false;
  }
  // timegm reads the stamp as UTC. The request may be up to 900 seconds old or ahead of this
  // clock; at 901 it is refused.
  if (std::llabs(static_cast<long long>(timegm(&tm) - std::time(nullptr))) > 15 * 60) {
    sendError(res, 403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
    return false;
  }

  // Canonical request: the path and the query (sorted) escaped as signers
  // escape them, the signed headers, the payload hash the client declared.
  std::string path = uriEncode(req.path, true);
  std::vector<std::pair<std::string, std::string>> q;
  // httplib has already decoded the path and parameters, so they are escaped anew to get back the
  // signed form.
  for (const auto& [k, v] : rawQuery(req)) q.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Sorting has to follow the escaping. The raw byte 0xC3 sorts after "z", but its escaped form
  // "%C3" sorts before it. Sorting pairs also puts repeated names in order of their values.
  std::sort(q.begin(), q.end());
  std::string query;
  // A parameter without a value still gets its "=", so "?location" is signed as "location=".
  for (const auto& [k, v] : q) query += (query.empty() ? "" : "&") + k + "=" + v;
  std::string canonicalHeaders;
  bool signsToken = false, signsHost = false;
  // Headers are taken in the order the client lists them in SignedHeaders, since that same list
  // goes into the canonical request unchanged.
  for (size_t start = 0;;) {
    auto semi = signedHeaders.find(';', start);
    std::string name = signedHeaders.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (name == "x-amz-security-token") signsToken = true;
    if (name == "host") signsHost = true;
    std::string value = req.get_header_value(name.c_str());
    if (name == "host" && value.empty()) value = req.get_header_value("Host");
    // Trim and fold inner runs of blanks, as the signer does.
    std::string folded;
    // A blank is added only after a non-blank, so leading ones vanish and runs shrink to one: "  a
    // \t b " becomes "a b " here, and the loop below drops the last blank.
    for (char c : value) {
      if (c == ' ' || c == '\t') {
        if (!folded.empty() && folded.back() != ' ') folded += ' ';
      } else {
        folded += c;
      }
    }
    while (!folded.empty() && folded.back() == ' ') folded.pop_back();
    canonicalHeaders += name + ":" + folded + "\n";
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  std::string payload = req.get_header_value("x-amz-content-sha256");
  if (payload.empty() || !signsHost) {
    sendError(res, 400, "InvalidRequest", "The request must sign the host and declare x-amz-content-sha256.");
    return false;
  }
  // canonicalHeaders already ends in a newline, so the one in the format yields the empty line
  // that Signature V4 wants between the headers and the list of their names.
  std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, path, query, canonicalHeaders, signedHeaders, payload);
  std::string scopeText = fmt::format("{}/{}/{}/aws4_request", scope[1], scope[2], scope[3]);
  // Only the hash of the canonical request is signed, next to the time and scope; any difference
  // in path, query or signed headers therefore changes the final signature.
  std::string toSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate, scopeText, sha256Hex(canonical));
  // The key is derived in steps from secret, date, region, service and a closing constant. The
  // order is part of the scheme: swapping two steps gives a different key and no client would
  // match.
  std::string key = hmac("AWS4" + envOr("NCP_EMULATOR_AWS_SECRET_ACCESS_KEY", "S3RVER"), scope[1]);
  key = hmac(key, scope[2]);
  key = hmac(key, scope[3]);
  key = hmac(key, "aws4_request");
  std::string mac = hmac(key, toSign);
  std::string want = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  // CRYPTO_memcmp takes the same time wherever the first difference lies. It gets the shorter
  // length so it never reads past either string, and the size test then refuses a signature that
  // is merely a prefix of the right one.
  if (CRYPTO_memcmp(want.data(), signature.data(), std::min(want.size(), signature.size())) != 0 ||
      want.size() != signature.size()) {
    sendError(res, 403, "SignatureDoesNotMatch",
              "The request signature we calculated does not match the signature you provided. Check your key and "
              "signing method.");
    return false;
  }
  std::string token = req.get_header_value("x-amz-security-token");
  bool known = false;
  // A fixed token in the environment replaces the remembered set: while it is set, tokens in
  // gTokens are not consulted.
  if (const char* fixed = std::getenv("NCP_EMULATOR_AWS_SESSION_TOKEN"); fixed && *fixed) {
    known = token == fixed;
  } else {
    std::lock_guard lock(gTokensMu);
    known = gTokens.count(token) > 0;
  }
  // The token must also be among the signed headers; otherwise the signature would not vouch for
  // the token sent with it.
  if (!signsToken || !known) {
    sendError(res, 403, "InvalidToken", "The provided token is malformed or otherwise invalid.");
    return false;
  }
  return true;
}

// The bucket's directory; nullopt (answered) when the name is not one.
std::optional<fs::path> bucketDir(Context& ctx, const std::string& bucket, httplib::Response& res) {
  if (bucket.empty() || bucket == "." || bucket == ".." || bucket.find('/') != std::string::npos) {
    sendError(res, 400, "InvalidBucketName", "The specified bucket is not valid.");
    return std::nullopt;
  }
  fs::path dir = ctx.dataDir / "outputs" / bucket;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    sendError(res, 404, "NoSuchBucket", "The specified bucket does not exist.");
    return std::nullopt;
  }
  return dir;
}

// Every regular file under dir as a key, sorted; links and special files are
// left out so nothing outside the outputs can be reached.
void collectKeys(const fs::path& dir, const std::string& prefix, std::vector<std::pair<std::string, uint64_t>>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string key = prefix + it->path().filename().string();
    if (S_ISDIR(st.st_mode)) collectKeys(it->path(), key + "/", out);
    else if (S_ISREG(st.st_mode)) out.emplace_back(key, static_cast<uint64_t>(st.st_size));
  }
}

// Every page walks the whole tree again and keeps no cursor on the server; the continuation token
// alone says where to resume.
void listObjects(Context& ctx, const std::string& bucket, const std::multimap<std::string, std::string>& query,
                 httplib::Response& res) {
  auto dir = bucketDir(ctx, bucket, res);
  if (!dir) return;
  auto param = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  std::string prefix = param("prefix"), token = param("continuation-token"), startAfter = param("start-after");
  int maxKeys = 1000;
  // Values above 1000 are lowered to 1000, the most S3 returns in one page.
  if (std::string m = param("max-keys"); !m.empty()) maxKeys = std::clamp(std::atoi(m.c_str()), 0, 1000);
  std::string after = startAfter;
  // When both are given, the continuation token wins over start-after.
  if (!token.empty()) after = uriDecode(token);  // the token is the last key, escaped
  std::vector<std::pair<std::string, uint64_t>> keys;
  collectKeys(*dir, "", keys);
  // Sorts whole keys by byte, not directory by directory: "a.txt" comes before "a/b" because "."
  // is less than "/". Paging relies on this order, since it skips by comparing keys.
  std::sort(keys.begin(), keys.end());
  std::string contents;
  int count = 0;
  bool truncated = false;
  std::string last;
  for (const auto& [key, size] : keys) {
    if (!key.starts_with(prefix) || (!after.empty() && key <= after)) continue;
    // Tested before adding, so truncated is set only when a further matching key really exists.
    // With max-keys 2, two keys give a complete page; three give two keys, truncated, and a token
    // made from the second.
    if (count == maxKeys) {
      truncated = true;
      break;
    }
    contents += fmt::format("<Contents><Key>{}</Key><Size>{}</Size><StorageClass>STANDARD</StorageClass></Contents>",
                            xmlEscape(key), size);
    last = key;
    ++count;
  }
  std::string body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name><Prefix>{}</Prefix>"
      "<KeyCount>{}</KeyCount><MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>{}{}</ListBucketResult>",
      xmlEscape(bucket), xmlEscape(prefix), count, maxKeys, truncated ? "true" : "false",
      truncated ? fmt::format("<NextContinuationToken>{}</NextContinuationToken>", xmlEscape(uriEncode(last, false)))
                : "",
      contents);
  res.status = 200;
  res.set_content(body, "application/xml");
}

// Walks the key one segment at a time from the bucket directory. For "a/b.txt", "a" must be a
// directory and "b.txt" a regular file. Any mismatch gives the same NoSuchKey, including a
// trailing or doubled slash, which produces an empty segment.
void getObject(Context& ctx, const std::string& bucket, const std::string& key, httplib::Response& res) {
  auto dir = bucketDir(ctx, bucket, res);
  if (!dir) return;
  // Each segment must be a plain name, and each step a real directory or,
  // last, a regular file: no "..", no links.
  fs::path path = *dir;
  size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    std::string seg = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    struct stat st {};
    if (seg.empty() || seg == "." || seg == ".." || ::lstat((path / seg).c_str(), &st) != 0 ||
        (slash != std::string::npos ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
      sendError(res, 404, "NoSuchKey", "The specified key does not exist.");
      return;
    }
    path /= seg;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The entry may have changed since lstat, so O_NOFOLLOW refuses a link in the last place and
  // fstat examines the file actually opened. The size sent to the client comes from this
  // descriptor too.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    sendError(res, 404, "NoSuchKey", "The specified key does not exist.");
    return;
  }
  // The content provider runs after this function has returned. Its copy of the pointer keeps the
  // descriptor open, and the last copy to go closes it.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  res.status = 200;
  res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             // httplib calls this again with a new offset until the whole length
                             // is sent, so each call passes on at most 64 KiB. pread takes the
                             // offset directly and needs no shared file position. Returning false
                             // on an error or an early end of file aborts the response.
                             char buf[64 * 1024];
                             size_t want = std::min(length, sizeof buf);
                             ssize_t n = ::pread(*file, buf, want, static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buf, static_cast<size_t>(n));
                           });
}

// The signature comes first, so an unsigned request learns nothing about which buckets or keys
// exist.
void handle(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!checkSignature(req, res)) return;
  const std::string& path = req.path;
  // The route pattern guarantees the prefix. "/s3/b/x/y" gives bucket "b" and key "x/y"; both
  // "/s3/b" and "/s3/b/" give an empty key and are treated as bucket requests.
  std::string rest = path.substr(std::string("/s3/").size());
  auto slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
  auto query = rawQuery(req);
  if (key.empty()) {
    if (query.count("location")) {
      if (!bucketDir(ctx, bucket, res)) return;
      res.status = 200;
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint "
                      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></LocationConstraint>",
                      "application/xml");
      return;
    }
    auto it = query.find("list-type");
    if (it != query.end() && it->second == "2") return listObjects(ctx, bucket, query, res);
    sendError(res, 501, "NotImplemented", "Only GetBucketLocation, ListObjectsV2 and GetObject are served here.");
    return;
  }
  getObject(ctx, bucket, key, res);
}

}  // namespace

// Must run before a client uses the token, or checkSignature answers InvalidToken. Remembering the
// same token twice has no further effect.
void RememberSessionToken(const std::string& token) {
  std::lock_guard lock(gTokensMu);
  gTokens.insert(token);
}

// The handler keeps a reference to ctx, which must outlive the server.
void RegisterS3Routes(httplib::Server& server, Context& ctx) {
  server.Get(R"(/s3/.+)", [&ctx](const httplib::Request& req, httplib::Response& res) { handle(ctx, req, res); });
}

}  // namespace nimbrel::emulator
