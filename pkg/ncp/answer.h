#pragma once
// How the operations turn an answer into their record: which statuses they
// take, and the one decoding step. Internal to pkg/ncp.

#include <string>
#include <utility>

#include "lib/jsontext/jsontext.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp::internal {

/// A call with a JSON body (compact, markup characters escaped).
Call JSONCall(std::string method, std::string endpoint, const nlohmann::ordered_json& body);

Error TransportError(std::string message);
/// The answer refused with `message`.
Error Refused(const http::Response& res, std::string message);
/// The answer refused with the message of its error body (RefusalMessage).
Error RefusedByServer(const http::Response& res);
Error Undecodable(const http::Response& res, std::string message);

/// Which statuses an operation takes.
inline bool Only200(int status) { return status == 200; }
inline bool Below400(int status) { return status < 400; }

/// The record of an answer the operation takes, decoded by `decode`
/// (Result<T>(std::string_view body)); other answers are refused with the
/// error body's message.
template <class T, class Decode>
Answer<T> Take(Result<http::Response> res, bool (*takes)(int), Decode decode) {
  if (!res) return std::unexpected(TransportError(res.error()));
  if (!takes(res->status)) return std::unexpected(RefusedByServer(*res));
  Result<T> record = decode(res->body);
  if (!record) return std::unexpected(Undecodable(*res, record.error()));
  return std::move(*record);
}

/// Like Take for an operation whose answer carries no record.
Answer<> TakeStatus(Result<http::Response> res, bool (*takes)(int));

}  // namespace nimbrel::ncp::internal
