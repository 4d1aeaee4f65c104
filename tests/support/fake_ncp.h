#pragma once
// A scripted, recording stand-in for the control plane: an HTTP (or HTTPS)
// server on 127.0.0.1 inside the test process. Each test scripts the replies
// per (method, path) and afterwards inspects every request that arrived.
//
//   FakeNCP ncp;                                   // listening from here on
//   ncp.Once("GET", "/api/v1/store/", Reply::JSON(200, {{"stores", json::array()}}));
//   setenv("NCP_URL", ncp.URL().c_str(), 1);
//   ... code under test ...
//   EXPECT_EQ(ncp.Requests().at(0).Header("Authorization"), "Bearer tok");
//   ncp.ExpectAllUsed();                           // every stub used, nothing unscripted
//
// Requests that no stub matches get a 404 with a JSON `detail` naming them and
// are kept in Unmatched(). Stubs match in the order they were added; a path
// containing "?" must match path and query exactly, otherwise the path alone.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::testing {

/// One part of a multipart/form-data body as it arrived.
struct FormPartRecord {
  std::string name;
  std::string fileName;     ///< empty for plain fields
  bool hasFileName = false;
  std::string contentType;  ///< empty when the part had no Content-Type line
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;    ///< as sent, without the query
  std::string query;   ///< raw query without "?", as sent
  std::string target;  ///< path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                  ///< raw body, multipart included
  std::vector<FormPartRecord> parts; ///< parsed multipart parts, in order

  /// First value of a header (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  /// The part with this name; null when absent.
  const FormPartRecord* Part(std::string_view name) const;
  /// Names of the parts in the order they arrived.
  std::vector<std::string> PartNames() const;
};

/// What the fake answers.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";
  std::string body;
  /// When non-empty the body is streamed (chunked): each line with "\n"
  /// appended, `lineDelay` apart.
  std::vector<std::string> lines;
  std::chrono::milliseconds lineDelay{0};
  /// Close the connection mid-body: after this many bytes of `body` (whose full
  /// length is announced), or after this many of `lines`.
  std::optional<std::size_t> dropAfter;

  static Reply JSON(int status, const nlohmann::json& body);
  /// A body sent exactly as given.
  static Reply Raw(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  static Reply Lines(std::vector<std::string> lines, std::chrono::milliseconds delay = {});
  static Reply Redirect(int status, std::string location);
};

class FakeNCP {
 public:
  enum class Scheme { HTTP, HTTPS };

  /// Starts listening on 127.0.0.1 on a free port.
  explicit FakeNCP(Scheme scheme = Scheme::HTTP);
  /// Stops (and waits for) the server.
  ~FakeNCP();
  FakeNCP(const FakeNCP&) = delete;
  FakeNCP& operator=(const FakeNCP&) = delete;

  void Start();
  void Stop();

  /// "http://127.0.0.1:PORT" (or https), without a trailing slash.
  std::string URL() const;
  int Port() const;
  /// PEM file of the throwaway CA that signed the HTTPS certificate (made once
  /// per test process; subjectAltName IP:127.0.0.1 and DNS:localhost).
  static std::string CAFile();
  /// PEM file of a second throwaway CA that signed nothing this server uses.
  static std::string OtherCAFile();
  /// The server certificate (signed by CAFile) and its key, for other test
  /// servers on 127.0.0.1.
  static std::string ServerCertFile();
  static std::string ServerKeyFile();

  /// Answers the next matching request once.
  void Once(std::string method, std::string path, Reply reply);
  /// Answers every matching request.
  void Always(std::string method, std::string path, Reply reply);
  /// Computes the reply from the request.
  void Handle(std::string method, std::string path, std::function<Reply(const RecordedRequest&)> handler,
              bool once = false);

  /// Every request received, in order (unmatched ones included).
  std::vector<RecordedRequest> Requests() const;
  /// Requests that no stub matched.
  std::vector<RecordedRequest> Unmatched() const;
  /// Adds a test failure for each once-stub never used and for each unmatched request.
  void ExpectAllUsed() const;

 private:
  struct State;
  struct Server;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
  Scheme scheme_;
};

}  // namespace nimbrel::testing
