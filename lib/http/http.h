#pragma once
// The one way this program talks HTTP: a small layer over libcurl.
//
// Every request goes through Do (body collected) or Stream (body handed over in
// chunks while it arrives, for log streams that stay open for hours). TLS
// verification is always on; the trust store is the system's, or the files named
// by SSL_CERT_FILE / SSL_CERT_DIR when they are set (libcurl ignores those
// variables, so this layer reads them). Redirects are followed here, not by
// libcurl, so that the method and body change as every HTTP client does (a
// POST answered by 301/302 and anything but HEAD answered by 303 turn into a
// GET without body; other methods, and every 307/308, repeat the request) and
// neither credentials nor a request body are sent on to another server.
// Multipart file parts are streamed from disk, never held in memory.
// Transport failures come back as error values naming the method, the URL
// (its user name and password hidden) and the cause:
// `POST "https://host/api/v1/run/": <cause>`.
//
// Limits that keep a hostile or dead server from holding the client: a connect
// timeout; an idle limit (no byte moving either way) on every exchange, a
// streamed body included unless the request marks it live (a job's log may be
// silent for hours); a floor on the rate of a streamed body that is not live;
// a ceiling on the time an answer takes once the request is sent (a large
// upload does not count, a streamed body is not cut by it); TCP keep-alive
// probes on every connection; and a cap on the size of a body that is
// collected in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace nimbrel::http {

/// Header fields in the order they were set or received; names compare
/// case-insensitively.
class Headers {
 public:
  /// Replaces every earlier value of the field.
  void Set(std::string_view name, std::string value);
  /// Adds a value, keeping earlier ones.
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);
  /// The first value of the field; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string value;               ///< content of a plain field
  std::filesystem::path filePath;  ///< set for a file part: content streamed from this file
  std::string fileName;            ///< file name announced for a file part
  std::string contentType;         ///< empty: no Content-Type line (plain fields)

  static FormPart Field(std::string name, std::string value);
  static FormPart File(std::string name, std::filesystem::path path, std::string fileName,
                       std::string contentType = "application/octet-stream");
};

/// Upload progress: bytes of the request body sent so far and in total (0 while
/// unknown). Return false to stop the transfer.
using ProgressFn = std::function<bool(std::int64_t sent, std::int64_t total)>;
/// Receives a piece of the response body as it arrives. Return false to stop.
using ChunkFn = std::function<bool(std::string_view chunk)>;

/// Keeps a connection (and its TLS session) open across requests made one
/// after another on one thread, so many small requests to one server skip the
/// connection set-up. Not for use by two threads at once.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  /// The transfer handle behind the session (for this layer only).
  void* Handle() const { return handle_; }

 private:
  void* handle_;
};

inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kIdleTimeout{60'000};
inline constexpr std::chrono::milliseconds kAnswerTimeout{120'000};
inline constexpr std::size_t kMinBodyRate = 1024;
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

/// The waiting limits a new Request starts with; a program may change them
/// once at start-up (tests shorten them).
struct Limits {
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds answerTimeout = kAnswerTimeout;
  std::size_t minBodyRate = kMinBodyRate;
};
const Limits& DefaultLimits();
void SetDefaultLimits(const Limits& limits);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  /// Body from memory; unset sends none (a POST without body sends Content-Length 0).
  std::optional<std::string> body;
  /// Non-empty: a multipart/form-data body in this order (then `body` must be unset);
  /// the Content-Type with its boundary is set by the layer.
  std::vector<FormPart> form;
  /// Deadline for the whole exchange, redirects and body included; none when unset.
  std::optional<std::chrono::milliseconds> timeout;
  /// Longest wait for a connection to be established (per hop).
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  /// The exchange fails when no byte has moved either way for this long,
  /// except while a live body streams (see liveBody). Zero: no limit.
  std::chrono::milliseconds idleTimeout = DefaultLimits().idleTimeout;
  /// The longest an answer may take once the request body has been sent
  /// (time spent uploading does not count): its status, headers and, when
  /// collected, its whole body. A body streamed to a chunk callback is not
  /// cut by it (minBodyRate bounds that). Zero: no ceiling.
  std::chrono::milliseconds answerTimeout = DefaultLimits().answerTimeout;
  /// A body streamed to a chunk callback (not live) fails when fewer than
  /// minBodyRate bytes a second arrive, counted over each idleTimeout.
  /// Zero: no floor.
  std::size_t minBodyRate = DefaultLimits().minBodyRate;
  /// The streamed body is a live feed that may be silent for as long as the
  /// work it reports (a job's log): once it streams, neither the idle limit
  /// nor the rate floor applies, and keep-alive probes notice a dead peer.
  bool liveBody = false;
  /// Largest body collected into Response::body; a longer one fails the
  /// exchange. Bodies handed to a chunk callback are not counted. Zero: no cap.
  std::size_t maxBodyBytes = kMaxBodyBytes;
  /// Called about once a second for the whole exchange (more often while data
  /// moves), with the upload counters; returning false stops the transfer, so
  /// it is also where a caller ends a long, silent stream (Ctrl-C).
  ProgressFn onUploadProgress;
  /// Called with the request's header fields as they went out (before the
  /// body), once per request sent: shows what the layer added, such as the
  /// form's Content-Type with its boundary and the Content-Length.
  std::function<void(const Headers& sent)> onRequestHeaders;
  bool followRedirects = true;
  int maxRedirects = 10;
  /// Curl's AWS Signature V4 provider string ("aws:amz:REGION:s3"), with userPwd
  /// "KEY:SECRET"; empty: no signing.
  std::string awsSigV4;
  std::string userPwd;
  /// Reuse this session's connection; unset: a connection of its own.
  Session* session = nullptr;
};

struct Response {
  int status = 0;
  /// Reason phrase as the server sent it (HTTP/2 sends none).
  std::string reason;
  Headers headers;
  /// The whole body, unless it was handed to a ChunkFn.
  std::string body;
  /// The URL that answered, after redirects.
  std::string url;
};

/// Sends the request and collects the whole response body.
Result<Response> Do(const Request& request);

/// Sends the request; once the final response's status and headers are known,
/// `streamIf` decides where its body goes: true hands it to `onChunk` as it
/// arrives (Response::body stays empty), false collects it into Response::body
/// (for error answers that are read whole). An empty `streamIf` always streams.
/// A false from `onChunk` stops the transfer and fails with "stopped by the caller".
Result<Response> Stream(const Request& request, const std::function<bool(const Response&)>& streamIf,
                        const ChunkFn& onChunk);

/// The URL with its user information (user name and password) replaced by
/// "***", for messages and logs; other text is returned unchanged.
std::string RedactURL(std::string_view url);

/// The standard reason phrase of a status code ("Not Found"); empty when the
/// code has none.
std::string StatusText(int code);

/// Escapes text for use as a URL query value: unreserved characters stay, a
/// space becomes "+", everything else is percent-encoded.
std::string QueryEscape(std::string_view text);

}  // namespace nimbrel::http
