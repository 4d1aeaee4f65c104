/*
 * Runs an HTTP or HTTPS server inside the test process that records the requests it routes and
 * answers them from a script. Start() installs one handler for the routed methods; it turns a
 * request into a record, picks the first usable stub, and sends the reply whole, line by line or
 * cut short. Stubs and records live in a State shared between the test's threads and the server's
 * workers. That State outlives Stop(), so a restarted server goes on with the same script and
 * history.
 */
#include "tests/support/fake_ncp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/tempdir.h"

namespace nimbrel::testing {
namespace {

// These two headers carry the real method and content type from the pre-routing step to the
// handler, which leaves them out of the recorded headers.
constexpr const char* kOriginalMethod = "X-Fake-Original-Method";
constexpr const char* kOriginalContentType = "X-Fake-Original-Content-Type";

// Compares ASCII header names without regard to case. The casts matter because tolower is
// undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Value of a parameter in a header such as `form-data; name="a"; filename="b"`.
std::optional<std::string> headerParam(std::string_view header, std::string_view key) {
  // Each round jumps to the next semicolon, so the leading form-data is never taken for a
  // parameter. Asked for filename in the example above, the first round reads name as a and moves
  // on, and the second returns b.
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    std::size_t eq = header.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view k = header.substr(pos, eq - pos);
    pos = eq + 1;
    std::string value;
    if (pos < header.size() && header[pos] == '"') {
      ++pos;
      while (pos < header.size() && header[pos] != '"') {
        // A backslash is dropped and the character after it is kept as it is, so an escaped quote
        // does not end the value.
        if (header[pos] == '\\' && pos + 1 < header.size()) ++pos;
        value += header[pos++];
      }
      ++pos;
    } else {
      std::size_t end = header.find(';', pos);
      value = std::string(header.substr(pos, end == std::string_view::npos ? end : end - pos));
      pos = end == std::string_view::npos ? header.size() : end;
    }
    if (equalFold(k, key)) return value;
  }
  return std::nullopt;
}

// Splits a multipart body into its parts, in the order sent. Malformed input raises no error:
// parsing stops there and the parts completed so far are returned; without a boundary parameter
// the list is empty.
std::vector<FormPartRecord> parseMultipart(const std::string& contentType, const std::string& body) {
  std::vector<FormPartRecord> parts;
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary) return parts;
  const std::string delim = "--" + *boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // final boundary
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    FormPartRecord part;
    std::string_view head(body.data() + pos, headEnd - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The last header line has no line break after it, because head stops before the blank line;
      // emptying head then ends the loop.
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (equalFold(name, "Content-Disposition")) {
        part.name = headerParam(value, "name").value_or("");
        if (auto f = headerParam(value, "filename")) {
          part.fileName = *f;
          part.hasFileName = true;
        }
      } else if (equalFold(name, "Content-Type")) {
        part.contentType = std::string(value);
      }
    }
    std::size_t contentStart = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter, not to the content. Searching
    // for both together keeps binary content exact, including line breaks of its own, and finds an
    // empty part at contentStart itself.
    std::size_t next = body.find("\r\n" + delim, contentStart);
    if (next == std::string::npos) break;
    part.content = body.substr(contentStart, next - contentStart);
    parts.push_back(std::move(part));
    // Skips only the line break, so pos stands on the dashes of the next delimiter, as it did
    // after the first find, and the top of the loop can step over it.
    pos = next + 2;
  }
  return parts;
}

int runQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A throwaway certificate authority and, for the first one, a server
// certificate it signed for 127.0.0.1 and localhost. Made once per process with
// the openssl command; removed when the process ends.
struct TestPKI {
  TempDir dir;
  std::string caFile, otherCAFile, certFile, keyFile;

  TestPKI() {
    const std::string d = dir.path().string();
    // Quotes a path for the shell, so a temporary directory with spaces in its name still works.
    auto q = [](const std::string& p) { return "'" + p + "'"; };
    caFile = d + "/ca.pem";
    otherCAFile = d + "/other-ca.pem";
    certFile = d + "/server.pem";
    keyFile = d + "/server.key";
    dir.Write("server.ext",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    // The order matters: a key comes before the certificate or request made with it, and the
    // server certificate is signed last, from the first authority's files. The other authority
    // signs no server certificate, so a client that trusts only that one must reject this server.
    const std::vector<std::string> steps = {
        "openssl ecparam -name prime256v1 -genkey -noout -out " + q(d + "/ca.key"),
        "openssl req -x509 -new -key " + q(d + "/ca.key") + " -sha256 -days 2 -subj '/CN=nimbrel test CA' " +
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out " +
            q(caFile),
        "openssl ecparam -name prime256v1 -genkey -noout -out " + q(d + "/other-ca.key"),
        "openssl req -x509 -new -key " + q(d + "/other-ca.key") +
            " -sha256 -days 2 -subj '/CN=nimbrel other test CA' " +
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out " +
            q(otherCAFile),
        "openssl ecparam -name prime256v1 -genkey -noout -out " + q(keyFile),
        "openssl req -new -key " + q(keyFile) + " -subj '/CN=localhost' -out " + q(d + "/server.csr"),
        "openssl x509 -req -in " + q(d + "/server.csr") + " -CA " + q(caFile) + " -CAkey " +
            q(d + "/ca.key") + " -set_serial 0x" + std::to_string(std::rand() + 1000) +
            " -sha256 -days 2 -extfile " + q(d + "/server.ext") + " -out " + q(certFile),
    };
    for (const auto& step : steps)
      if (runQuiet(step) != 0) throw std::runtime_error("test certificate step failed: " + step);
  }
};

// The static is built on the first call, even when threads race for it, so tests that stay on
// plain HTTP never run openssl. If a step throws, the next call tries again.
TestPKI& pki() {
  static TestPKI instance;
  return instance;
}

struct Stub {
  std::string method;
  std::string path;
  bool once = false;
  bool used = false;
  std::function<Reply(const RecordedRequest&)> handler;
};

// A stub path with a query must equal the whole target; one without ignores the query. So /jobs
// matches /jobs?page=2, but /jobs?page=1 does not.
bool stubMatches(const Stub& s, const RecordedRequest& r) {
  if (s.method != r.method) return false;
  if (s.path.find('?') != std::string::npos) return s.path == r.target;
  return s.path == r.path;
}

}  // namespace

// The mutex guards the three vectors. The stopping flag is atomic because streaming replies poll
// it without taking the lock.
struct FakeNCP::State {
  mutable std::mutex mu;
  std::vector<Stub> stubs;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedRequest> unmatched;
  std::atomic<bool> stopping{false};
};

struct FakeNCP::Server {
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
};

// ---- RecordedRequest ----

std::string RecordedRequest::Header(std::string_view name) const {
  // With repeated headers the first one wins. A missing header and an empty one both give an empty
  // string; HasHeader() tells them apart.
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

// The pointer refers into this record, so it must not outlive it; take care with records from the
// temporary vector that Requests() returns.
const FormPartRecord* RecordedRequest::Part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> RecordedRequest::PartNames() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

// ---- Reply ----

Reply Reply::JSON(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::Raw(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// An empty list does not stream: the handler chooses streaming by whether there are lines, and
// otherwise sends the ordinary body.
Reply Reply::Lines(std::vector<std::string> lines, std::chrono::milliseconds delay) {
  Reply r;
  r.contentType = "text/plain; charset=utf-8";
  r.lines = std::move(lines);
  r.lineDelay = delay;
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.headers.emplace_back("Location", std::move(location));
  // The location was moved into the header list, so the body reads it back from there.
  r.body = "<a href=\"" + r.headers.back().second + "\">moved</a>\n";
  return r;
}

// ---- FakeNCP ----

FakeNCP::FakeNCP(Scheme scheme) : state_(std::make_shared<State>()), scheme_(scheme) { Start(); }

FakeNCP::~FakeNCP() { Stop(); }

std::string FakeNCP::CAFile() { return pki().caFile; }
std::string FakeNCP::OtherCAFile() { return pki().otherCAFile; }
std::string FakeNCP::ServerCertFile() { return pki().certFile; }
std::string FakeNCP::ServerKeyFile() { return pki().keyFile; }

void FakeNCP::Start() {
  if (server_) return;
  // The new server stays local until it is bound and running. If a step before that throws,
  // server_ remains empty and Port() still reports 0.
  auto srv = std::make_unique<Server>();
  if (scheme_ == Scheme::HTTPS) {
    TestPKI& p = pki();
    srv->http = std::make_unique<httplib::SSLServer>(p.certFile.c_str(), p.keyFile.c_str());
  } else {
    srv->http = std::make_unique<httplib::Server>();
  }
  if (!srv->http->is_valid()) throw std::runtime_error("fake NCP: server setup failed");
  httplib::Server& h = *srv->http;
  h.set_keep_alive_timeout(1);
  // 512 shifted left by 20 is 512 MiB, the largest request body accepted.
  h.set_payload_max_length(512u << 20);
  // One thread per open connection: a client that keeps 64 transfers in
  // flight must not find most of them queued behind the first few.
  h.new_task_queue = [] { return new httplib::ThreadPool(72); };

  // httplib reads bodies only for some methods and parses multipart bodies
  // itself; both would hide what the client really sent. Before routing, every
  // request with a body is made to look like a plain POST, and the handler puts
  // the real method and content type back into the record.
  h.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    // httplib hands over a const request, but its routing and body reading look at this same
    // object afterwards, so the changes made here take effect.
    auto& req = const_cast<httplib::Request&>(creq);
    req.set_header(kOriginalMethod, req.method);
    req.set_header(kOriginalContentType, req.get_header_value("Content-Type"));
    bool hasBody = req.get_header_value("Content-Length").size() > 0 &&
                   req.get_header_value("Content-Length") != "0";
    hasBody = hasBody || req.has_header("Transfer-Encoding");
    // Without a body, the method stays as it is and httplib routes a HEAD request to the GET
    // handler.
    if (hasBody && (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS"))
      req.method = "POST";
    // Under a neutral type httplib leaves the body as raw bytes, which the handler then gives to
    // parseMultipart().
    if (req.is_multipart_form_data()) {
      auto it = req.headers.find("Content-Type");
      if (it != req.headers.end()) it->second = "application/octet-stream";
    }
    // Unhandled tells httplib to go on with normal routing, now using the changed method and type.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The handler owns a share of the state instead of pointing at the FakeNCP object.
  std::shared_ptr<State> state = state_;
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.get_header_value(kOriginalMethod);
    rec.target = req.target;
    // /jobs?page=2 gives the path /jobs and the query page=2; without a question mark the path is
    // the whole target.
    std::size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    std::string contentType = req.get_header_value(kOriginalContentType);
    for (const auto& [n, v] : req.headers) {
      if (n == kOriginalMethod || n == kOriginalContentType) continue;
      rec.headers.emplace_back(n, equalFold(n, "Content-Type") ? contentType : v);
    }
    rec.body = req.body;
    if (contentType.starts_with("multipart/form-data")) rec.parts = parseMultipart(contentType, rec.body);

    std::function<Reply(const RecordedRequest&)> fn;
    {
      // The lock covers recording and choosing, so two simultaneous requests cannot both take the
      // same one-time stub. It is released before the stub's function runs, which lets that
      // function call Requests() or Handle() without deadlock and keeps a slow one from blocking
      // others.
      std::lock_guard lock(state->mu);
      state->requests.push_back(rec);
      for (Stub& s : state->stubs) {
        // Stubs are tried in the order they were added, so one-time replies for the same path are
        // served in sequence, and a permanent stub hides matching ones added after it.
        if ((s.once && s.used) || !stubMatches(s, rec)) continue;
        s.used = true;
        // Copies the function, since a Handle() call may reallocate the vector once the lock is
        // gone.
        fn = s.handler;
        break;
      }
      if (!fn) state->unmatched.push_back(rec);
    }
    Reply reply = fn ? fn(rec)
                     : Reply::JSON(404, {{"detail", fmt::format("fake NCP: no reply scripted for {} {}",
                                                                rec.method, rec.target)}});

    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    if (!reply.lines.empty()) {
      // httplib calls the provider after this handler has returned, so the lines and the position
      // must live in shared storage.
      auto lines = std::make_shared<std::vector<std::string>>(std::move(reply.lines));
      auto next = std::make_shared<std::size_t>(0);
      auto delay = reply.lineDelay;
      auto dropAfter = reply.dropAfter;
      res.set_chunked_content_provider(
          reply.contentType, [lines, next, delay, dropAfter, state](std::size_t, httplib::DataSink& sink) {
            // In a streamed reply dropAfter counts lines: with 2, two lines go out and the third
            // call fails, so the client never sees the end of the chunked body.
            if (dropAfter && *next >= *dropAfter) return false;  // cut the connection
            if (*next >= lines->size()) {
              sink.done();
              return true;
            }
            if (*next > 0) {
              // Waits in 5 ms steps so that Stop() need not sit out a long delay. A delay of 12 ms
              // takes three steps, about 15 ms; the first line goes out without waiting.
              for (auto waited = std::chrono::milliseconds(0); waited < delay && !state->stopping;
                   waited += std::chrono::milliseconds(5))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::string line = (*lines)[(*next)++] + "\n";
            return sink.write(line.data(), line.size());
          });
    } else if (reply.dropAfter) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // Here dropAfter counts bytes. The full length is still announced, so with a body of 100 and
      // dropAfter 30 the client is promised 100 bytes, gets 30, and then loses the connection. A
      // value at or above the body's size cuts nothing.
      std::size_t keep = std::min(*reply.dropAfter, body->size());
      res.set_content_provider(body->size(), reply.contentType,
                               [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= keep) return false;
                                 return sink.write(body->data() + offset, keep - offset);
                               });
    } else {
      res.set_content(reply.body, reply.contentType);
    }
  };
  h.Get(".*", handler);
  h.Post(".*", handler);
  h.Put(".*", handler);
  h.Patch(".*", handler);
  h.Delete(".*", handler);
  h.Options(".*", handler);

  // The system picks a free port, so after Stop() and Start() the URL may differ and callers
  // should ask for it again.
  srv->port = h.bind_to_any_port("127.0.0.1");
  if (srv->port <= 0) throw std::runtime_error("fake NCP: cannot bind 127.0.0.1");
  // Binding came first, so the port is known before the thread runs. The captured reference stays
  // valid when srv is moved, because the httplib server itself is on the heap.
  srv->thread = std::thread([&h] { h.listen_after_bind(); });
  while (!h.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state_->stopping = false;
  server_ = std::move(srv);
}

void FakeNCP::Stop() {
  if (!server_) return;
  // The flag goes up first to end streaming delays; then the listener stops, and the thread is
  // joined before the server it uses is destroyed. A second call returns at once.
  state_->stopping = true;
  server_->http->stop();
  if (server_->thread.joinable()) server_->thread.join();
  server_.reset();
}

std::string FakeNCP::URL() const {
  return fmt::format("{}://127.0.0.1:{}", scheme_ == Scheme::HTTPS ? "https" : "http", Port());
}

int FakeNCP::Port() const { return server_ ? server_->port : 0; }

void FakeNCP::Once(std::string method, std::string path, Reply reply) {
  // The reply is kept in the function and copied out for each request, so the handler may move
  // from its own copy.
  Handle(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; }, true);
}

void FakeNCP::Always(std::string method, std::string path, Reply reply) {
  Handle(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; }, false);
}

void FakeNCP::Handle(std::string method, std::string path, std::function<Reply(const RecordedRequest&)> handler,
                     bool once) {
  std::lock_guard lock(state_->mu);
  state_->stubs.push_back(Stub{std::move(method), std::move(path), once, false, std::move(handler)});
}

std::vector<RecordedRequest> FakeNCP::Requests() const {
  // Returns a copy made under the lock, which stays stable while the server goes on recording.
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<RecordedRequest> FakeNCP::Unmatched() const {
  std::lock_guard lock(state_->mu);
  return state_->unmatched;
}

void FakeNCP::ExpectAllUsed() const {
  std::lock_guard lock(state_->mu);
  // Failures are added without stopping the test, so one call lists every leftover one-time stub
  // and unscripted request. A permanent stub that was never used is not reported.
  for (const Stub& s : state_->stubs)
    if (s.once && !s.used) ADD_FAILURE() << "fake NCP: scripted reply never used: " << s.method << " " << s.path;
  for (const RecordedRequest& r : state_->unmatched)
    ADD_FAILURE() << "fake NCP: unscripted request: " << r.method << " " << r.target;
}

}  // namespace nimbrel::testing
