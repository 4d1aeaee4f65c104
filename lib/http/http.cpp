#include "lib/http/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "lib/http/proxy.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::http {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port: "the same server" for deciding whether credentials
// and a request body may follow a redirect.
std::string origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK) {
      out += strutil::ToLowerASCII(text) + "|";
      curl_free(text);
    }
  }
  return out;
}

// State of one exchange (one hop of a redirect chain) shared with curl's callbacks.
struct Exchange {
  const std::function<bool(const Response&)>* streamIf = nullptr;
  const ChunkFn* onChunk = nullptr;
  const ProgressFn* onProgress = nullptr;
  bool followRedirects = true;
  std::chrono::milliseconds idleTimeout{0};
  std::chrono::milliseconds answerTimeout{0};
  std::size_t minBodyRate = 0;
  bool liveBody = false;
  std::size_t maxBodyBytes = 0;

  Response response;
  bool headDone = false;     // the final response's header block has ended
  bool discarding = false;   // body of a redirect that will be followed
  bool streaming = false;    // body goes to onChunk
  bool stopped = false;      // a callback asked to stop
  bool idle = false;         // nothing moved for idleTimeout
  bool tooLarge = false;     // the collected body passed maxBodyBytes
  bool late = false;         // the answer took longer than answerTimeout
  bool slow = false;         // a streamed body fell below minBodyRate
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  // The answer's clock starts once the upload stops moving.
  std::chrono::steady_clock::time_point lastUpload = lastMove;
  // The rate floor's current window: its start and the bytes received before it.
  std::chrono::steady_clock::time_point windowStart = lastMove;
  curl_off_t windowBytes = -1;  // -1: no window open (the body is not streaming)
  curl_off_t lastUp = 0, lastDown = 0;
};

void parseStatusLine(std::string_view line, Response& r) {
  // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  std::size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
  r.status = code;
  r.reason = std::string(trim(rest.substr(i)));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->lastMove = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx answer may come first).
    ex->response.headers = Headers{};
    ex->response.reason.clear();
    ex->headDone = false;
    parseStatusLine(trim(line), ex->response);
    return len;
  }
  if (ex->headDone) return len;  // trailers
  std::string_view t = trim(line);
  if (t.empty()) {
    if (ex->response.status >= 100 && ex->response.status < 200) return len;
    ex->headDone = true;
    if (ex->followRedirects && isRedirect(ex->response.status) && ex->response.headers.Has("Location")) {
      ex->discarding = true;
    } else if (ex->streamIf == nullptr || !*ex->streamIf || (*ex->streamIf)(ex->response)) {
      ex->streaming = ex->onChunk != nullptr && *ex->onChunk;
    }
    return len;
  }
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  ex->response.headers.Add(t.substr(0, colon), std::string(trim(t.substr(colon + 1))));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->lastMove = std::chrono::steady_clock::now();
  if (ex->discarding) return len;
  if (ex->streaming) {
    if (!(*ex->onChunk)(std::string_view(data, len))) {
      ex->stopped = true;
      return 0;
    }
    return len;
  }
  if (ex->maxBodyBytes != 0 && len > ex->maxBodyBytes - std::min(ex->maxBodyBytes, ex->response.body.size())) {
    ex->tooLarge = true;
    return 0;
  }
  ex->response.body.append(data, len);
  return len;
}

int onXfer(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  auto now = std::chrono::steady_clock::now();
  if (ulnow != ex->lastUp) ex->lastUpload = now;
  if (ulnow != ex->lastUp || dlnow != ex->lastDown) {
    ex->lastUp = ulnow;
    ex->lastDown = dlnow;
    ex->lastMove = now;
  }
  // A live body may be silent for as long as the work it reports; everything
  // before it (connecting, the upload, waiting for the answer) and every
  // other body must keep moving.
  const bool live = ex->streaming && ex->liveBody;
  if (!live && ex->idleTimeout.count() > 0 && now - ex->lastMove >= ex->idleTimeout) {
    ex->idle = true;
    return 1;
  }
  // A server that trickles a byte now and then is never idle: an answer
  // has a ceiling once the request is sent, a streamed body a rate floor.
  if (!ex->streaming && ex->answerTimeout.count() > 0 && now - ex->lastUpload >= ex->answerTimeout) {
    ex->late = true;
    return 1;
  }
  if (ex->streaming && !live && ex->minBodyRate > 0 && ex->idleTimeout.count() > 0) {
    if (ex->windowBytes < 0) {
      ex->windowStart = now;
      ex->windowBytes = dlnow;
    } else if (now - ex->windowStart >= ex->idleTimeout) {
      auto secs =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - ex->windowStart).count() / 1000.0;
      if (static_cast<double>(dlnow - ex->windowBytes) < static_cast<double>(ex->minBodyRate) * secs) {
        ex->slow = true;
        return 1;
      }
      ex->windowStart = now;
      ex->windowBytes = dlnow;
    }
  }
  if (ex->onProgress && *ex->onProgress && !(*ex->onProgress)(ulnow, ultotal)) {
    ex->stopped = true;
    return 1;
  }
  return 0;
}

// Hands the outgoing header block (request line skipped) to the caller's hook.
int onDebug(CURL* /*h*/, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  const auto* hook = static_cast<const std::function<void(const Headers&)>*>(user);
  Headers sent;
  std::string_view block(data, size);
  bool requestLine = true;
  while (!block.empty()) {
    std::size_t eol = block.find('\n');
    std::string_view line = trim(block.substr(0, eol));
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    if (requestLine) {
      requestLine = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    sent.Add(trim(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  (*hook)(sent);
  return 0;
}

// Names the proxy in a transport failure through one: when it cannot be
// reached (it alone is connected to), and otherwise beside the cause.
std::string proxyFailure(const ProxyChoice& proxy, CURLcode rc, std::string cause) {
  bool unreachable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY;
  return WithProxyNamed(proxy, unreachable, std::move(cause));
}

struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  const std::optional<std::string>* body = nullptr;  // null: no body
  const std::vector<FormPart>* form = nullptr;       // null: no form
};

// Performs one request without following redirects. On success the exchange
// holds the final response of this hop; `redirectTo` is set when it should be
// followed.
Result<> performHop(const Request& req, const Hop& hop, Exchange& ex, std::optional<long> timeoutMs,
                    std::string& redirectTo) {
  std::unique_ptr<CURL, EasyDeleter> easy;
  CURL* h = nullptr;
  if (req.session != nullptr && req.session->Handle() != nullptr) {
    // Same handle, options cleared: its connection cache survives the reset.
    h = static_cast<CURL*>(req.session->Handle());
    curl_easy_reset(h);
  } else {
    easy.reset(curl_easy_init());
    h = easy.get();
  }
  if (h == nullptr) return Fail("cannot start a transfer");
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keep-alive probes after a minute of silence notice a peer that vanished
  // without closing the connection (a live log has no idle limit of its own).
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is chosen by this layer's one rule (lib/http/proxy.h).
  const ProxyChoice proxy = ProxyFor(hop.url);
  ApplyProxy(h, proxy);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string caFile = envOr("SSL_CERT_FILE"), caDir = envOr("SSL_CERT_DIR");
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
  if (timeoutMs) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, *timeoutMs);
  if (!req.awsSigV4.empty()) curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req.awsSigV4.c_str());
  if (!req.userPwd.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, req.userPwd.c_str());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onXfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (req.onRequestHeaders) {
    // Verbose output goes to the debug function only, never to standard error.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &req.onRequestHeaders);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  bool customMethod = true;
  if (hop.form != nullptr) {
    mime.reset(curl_mime_init(h));
    for (const FormPart& p : *hop.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (!p.filePath.empty()) {
        // Fail early with a clear message rather than curl's read error.
        int fd = ::open(p.filePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail(fmt::format("open {}: {}", p.filePath.string(), std::strerror(errno)));
        ::close(fd);
        curl_mime_filedata(part, p.filePath.c_str());
        if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
      } else {
        curl_mime_data(part, p.value.data(), p.value.size());
      }
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    customMethod = hop.method != "POST";
  } else if (hop.body != nullptr && hop.body->has_value()) {
    const std::string& b = **hop.body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
    customMethod = hop.method != "POST";
  } else if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    customMethod = false;
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    customMethod = false;
  } else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    customMethod = hop.method != "POST";
  }
  if (customMethod) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : hop.headers.All()) {
    // The form's Content-Type carries curl's boundary; an outside one would break it.
    if (hop.form != nullptr && equalFold(name, "Content-Type")) continue;
    if (equalFold(name, "Content-Length")) continue;
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before large bodies. Signed requests
  // go without the removal entry: curl's Signature V4 signs it as an empty
  // "expect" header that is never sent, and the service refuses the signature.
  if (!hop.headers.Has("Expect") && req.awsSigV4.empty()) append("Expect:");
  // The default agent is curl's option, not a header line: curl's Signature V4
  // signs every header line, and services that leave the agent out of the
  // signature (proxies may rewrite it) would then refuse it.
  if (!hop.headers.Has("User-Agent")) curl_easy_setopt(h, CURLOPT_USERAGENT, "nimbrel");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  // A kept handle must not point at this call's header list and form once
  // they are freed (destroyed before them, being declared after them).
  struct ResetKept {
    CURL* h;
    ~ResetKept() {
      if (h != nullptr) curl_easy_reset(h);
    }
  } resetKept{easy ? nullptr : h};

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (ex.stopped) return Fail("stopped by the caller");
    if (ex.idle)
      return Fail(fmt::format("timed out after {} s without progress (nothing sent or received)",
                              std::chrono::duration_cast<std::chrono::seconds>(ex.idleTimeout).count()));
    if (ex.late)
      return Fail(fmt::format("timed out: no complete answer within {} s of sending the request",
                              std::chrono::duration_cast<std::chrono::seconds>(ex.answerTimeout).count()));
    if (ex.slow)
      return Fail(fmt::format("timed out: the body arrived slower than {} bytes a second for {} s",
                              ex.minBodyRate,
                              std::chrono::duration_cast<std::chrono::seconds>(ex.idleTimeout).count()));
    if (ex.tooLarge) {
      std::string cap = ex.maxBodyBytes % (1u << 20) == 0 ? fmt::format("{} MiB", ex.maxBodyBytes >> 20)
                                                          : fmt::format("{} bytes", ex.maxBodyBytes);
      return Fail(fmt::format("the answer is larger than {}, the most this client reads", cap));
    }
    std::string cause = errbuf[0] != '\0' ? std::string(trim(errbuf)) : std::string(curl_easy_strerror(rc));
    return Fail(proxyFailure(proxy, rc, std::move(cause)));
  }
  if (ex.discarding) {
    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      redirectTo = target;
    } else {
      ex.discarding = false;  // nowhere to go: the 3xx is the answer
    }
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    ex.response.url = effective;
  return {};
}

Result<Response> run(const Request& req, const std::function<bool(const Response&)>* streamIf,
                     const ChunkFn* onChunk) {
  globalInit();
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (req.timeout) deadline = Clock::now() + *req.timeout;

  Hop hop{req.method, req.url, req.headers, &req.body, req.form.empty() ? nullptr : &req.form};
  const std::string firstOrigin = origin(req.url);
  for (int redirects = 0;; ++redirects) {
    auto fail = [&](std::string_view cause) {
      return Fail(fmt::format("{} \"{}\": {}", hop.method, RedactURL(hop.url), cause));
    };
    std::optional<long> timeoutMs;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return fail("timed out");
      timeoutMs = static_cast<long>(left);
    }
    Exchange ex;
    ex.streamIf = streamIf;
    ex.onChunk = onChunk;
    ex.onProgress = &req.onUploadProgress;
    ex.followRedirects = req.followRedirects;
    ex.idleTimeout = req.idleTimeout;
    ex.answerTimeout = req.answerTimeout;
    ex.minBodyRate = req.minBodyRate;
    ex.liveBody = req.liveBody;
    ex.maxBodyBytes = req.maxBodyBytes;
    std::string next;
    if (auto r = performHop(req, hop, ex, timeoutMs, next); !r) return fail(r.error());
    if (next.empty()) return std::move(ex.response);
    if (redirects + 1 > req.maxRedirects) return fail(fmt::format("stopped after {} redirects", req.maxRedirects));

    int status = ex.response.status;
    // What every HTTP client does: 303 asks for a GET of another resource; a
    // POST answered by 301 or 302 is repeated as a GET for historical
    // reasons. Every other method (DELETE, PATCH, PUT) keeps its method and
    // body, so a redirected DELETE is never turned into a harmless GET that
    // reports success.
    bool becomesGet = (status == 303 && hop.method != "HEAD") ||
                      ((status == 301 || status == 302) && hop.method == "POST");
    if (becomesGet) {
      hop.method = "GET";
      if (hop.body != nullptr || hop.form != nullptr) hop.headers.Remove("Content-Type");
      hop.body = nullptr;
      hop.form = nullptr;
    }
    const bool sameOrigin = origin(next) == firstOrigin;
    const bool hasBody = hop.form != nullptr || (hop.body != nullptr && hop.body->has_value());
    if (!sameOrigin && hasBody) {
      // The body may be a password or the user's whole workdir: it goes only
      // to the server the caller addressed.
      return fail(fmt::format("the server redirected the request ({} to \"{}\") to another server; "
                              "its body is not sent there",
                              status, RedactURL(next)));
    }
    if (!sameOrigin) {
      // Credentials stay with the server they were meant for.
      hop.headers.Remove("Authorization");
      hop.headers.Remove("Cookie");
    }
    hop.url = std::move(next);
  }
}

}  // namespace

namespace {
Limits gDefaultLimits;
}  // namespace

const Limits& DefaultLimits() { return gDefaultLimits; }
void SetDefaultLimits(const Limits& limits) { gDefaultLimits = limits; }

Session::Session() {
  globalInit();
  handle_ = curl_easy_init();
}

Session::~Session() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void Headers::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalFold(n, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) return true;
  return false;
}

FormPart FormPart::Field(std::string name, std::string value) {
  FormPart p;
  p.name = std::move(name);
  p.value = std::move(value);
  return p;
}

FormPart FormPart::File(std::string name, std::filesystem::path path, std::string fileName,
                        std::string contentType) {
  FormPart p;
  p.name = std::move(name);
  p.filePath = std::move(path);
  p.fileName = std::move(fileName);
  p.contentType = std::move(contentType);
  return p;
}

Result<Response> Do(const Request& request) {
  static const std::function<bool(const Response&)> collect = [](const Response&) { return false; };
  return run(request, &collect, nullptr);
}

Result<Response> Stream(const Request& request, const std::function<bool(const Response&)>& streamIf,
                        const ChunkFn& onChunk) {
  return run(request, &streamIf, &onChunk);
}

std::string RedactURL(std::string_view url) {
  // scheme "://" [userinfo "@"] host ...: the authority ends at the first
  // '/', '?' or '#'; its last '@' ends the user information.
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace nimbrel::http
