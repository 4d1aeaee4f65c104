#pragma once
// The one way this program talks HTTP: a small layer over libcurl.
//
// Every request goes through Do (body collected) or Stream (body handed over in
// chunks while it arrives, for log streams that stay open for hours). TLS
// verification is always on; the trust store is the system's, or the files named
// by SSL_CERT_FILE / SSL_CERT_DIR when they are set (libcurl ignores those
// variables, so this layer reads them). Redirects are followed here, not by
// libcurl, so that the method and body change as browsers do (301/302/303 turn
// into a GET without body, 307/308 repeat the request) and credentials are not
// sent on to another host. Multipart file parts are streamed from disk, never
// held in memory. Transport failures come back as error values naming the
// method, the URL and the cause: `POST "https://host/api/v1/run/": <cause>`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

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

/// The standard reason phrase of a status code ("Not Found"); empty when the
/// code has none.
std::string StatusText(int code);

/// Escapes text for use as a URL query value: unreserved characters stay, a
/// space becomes "+", everything else is percent-encoded.
std::string QueryEscape(std::string_view text);

}  // namespace nimbrel::http
