#pragma once
// The pages `cli doctor` probes to tell whether NCP can be reached at all.
// Any answer counts, so they go out bare: no token, no request id, only the
// deadline of the attempt.

#include <chrono>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

/// GET /api/docs/ through the client, without its session headers; returns
/// the answer of any status.
Result<http::Response> GetAPIDocs(const Client& client, std::chrono::milliseconds timeout);
/// GET /api/health/, as GetAPIDocs.
Result<http::Response> GetAPIHealth(const Client& client, std::chrono::milliseconds timeout);

}  // namespace nimbrel::ncp
