/*
 * Builds the HTTP or HTTPS server around one Context, held by reference, which must outlive it.
 * The constructor picks the transport and installs the limits, routes and handlers; Bind then
 * claims the address and Serve blocks on it, so the calls must come in that order. Requests run on
 * a fixed pool of workers, and a 404, 405 or 413 that still has no body gets a short explanation
 * here.
 */
#include "tools/ncp-emulator/server.h"

#include <fmt/format.h>

#include <exception>

#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {

namespace {

// Streams hold a worker each for as long as their job runs.
constexpr size_t kWorkers = 32;

}  // namespace

EmulatorServer::EmulatorServer(Context& ctx) : ctx_(ctx) {
  // A bad certificate or key does not throw here; the server is left invalid and Bind reports it.
  if (!ctx.opts.tlsCert.empty()) {
    http_ = std::make_unique<httplib::SSLServer>(ctx.opts.tlsCert.c_str(), ctx.opts.tlsKey.c_str());
    tls_ = true;
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  auto& s = *http_;
  // The server takes ownership of the pool returned here and deletes it once listening ends.
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  s.set_read_timeout(60);
  s.set_write_timeout(300);
  // An idle kept-alive connection still occupies a worker, so it is dropped after two seconds.
  s.set_keep_alive_timeout(2);
  s.set_payload_max_length(static_cast<size_t>(ctx.opts.maxUploadBytes));

  RegisterInfoRoutes(s, ctx);
  RegisterAccountRoutes(s, ctx);
  RegisterBillingRoutes(s, ctx);
  RegisterClusterRoutes(s, ctx);
  RegisterJobRoutes(s, ctx);
  RegisterStoreRoutes(s, ctx);
  RegisterLaunchRoutes(s, ctx);
  RegisterS3Routes(s, ctx);
  RegisterAIMLRoutes(s, ctx);

  // Refuse a large upload with a bad token before its body is sent.
  s.set_expect_100_continue_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    // Runs only for requests that send Expect: 100-continue. Returning 100 invites the client to
    // send the body; the 401 below answers at once instead.
    if (req.path != "/api/v1/run/" && req.path != "/api/v1/cluster/") return 100;
    std::string why;
    if (UserFromToken(ctx, req, &why)) return 100;
    nlohmann::json body = {{"detail", why}};
    if (req.path == "/api/v1/run/") body["error"] = why;
    SendJSON(res, 401, body);
    return 401;
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A route's own error text passes unchanged, and so does a chunked stream, whose content never
    // appears in res.body.
    if (!res.body.empty() || res.is_chunked_content_provider_) return;
    if (res.status == 404) SendDetail(res, 404, "Not found.");
    else if (res.status == 405) SendDetail(res, 405, "Method not allowed.");
    else if (res.status == 413) SendDetail(res, 413, "The upload is larger than this emulator accepts (--max-upload-mb).");
  });
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      // An exception_ptr cannot be inspected directly, so it is rethrown to reach its text. That
      // text goes to stderr only; the client gets a fixed message.
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    fmt::print(stderr, "ncp-emulator: {} {} failed: {}\n", req.method, req.path, what);
    SendDetail(res, 500, "Internal server error.");
  });
  if (!ctx.opts.quiet) {
    // Paths only: queries may carry names, and headers carry tokens.
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      fmt::print(stderr, "ncp-emulator: {} {} {}\n", req.method, req.path, res.status);
    });
  }
}

Result<int> EmulatorServer::Bind() {
  if (!http_->is_valid()) {
    return Fail(fmt::format("cannot serve HTTPS with certificate {} and key {}", ctx_.opts.tlsCert, ctx_.opts.tlsKey));
  }
  if (ctx_.opts.port == 0) {
    int port = http_->bind_to_any_port(ctx_.opts.host);
    // The library returns the port the system chose, or a negative number on failure.
    if (port <= 0) return Fail(fmt::format("cannot listen on {}", ctx_.opts.host));
    return port;
  }
  if (!http_->bind_to_port(ctx_.opts.host, ctx_.opts.port)) {
    return Fail(fmt::format("cannot listen on {}:{} (in use? try --port 0)", ctx_.opts.host, ctx_.opts.port));
  }
  return ctx_.opts.port;
}

// Blocks the calling thread, so Stop has to be called from another one.
bool EmulatorServer::Serve() { return http_->listen_after_bind(); }

void EmulatorServer::Stop() { http_->stop(); }

}  // namespace nimbrel::emulator
