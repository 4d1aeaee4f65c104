// Unauthenticated probes: a health check and a short page listing the API.

#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {

namespace {

// Serves two routes that skip Authenticate: a health check giving the number of running jobs, and
// a fixed HTML page. The page is a raw string sent as it stands and is not built from the
// registered routes, so a route added or renamed elsewhere must be edited here by hand. Literal
// angle brackets in its text have to be written as entities.
constexpr const char* kDocs = R"(<!doctype html>
<html><head><title>Nimbrel control plane (local emulator)</title></head>
<body>
<h1>Nimbrel control plane - local emulator</h1>
<p>Authenticated endpoints take <code>Authorization: Bearer &lt;accessToken&gt;</code> from /api/v1/login/.</p>
<ul>
<li>POST /api/v1/signup/, POST /api/v1/login/, POST /api/v1/revoke-refresh-token/</li>
<li>GET /api/v1/user/profile/, GET /api/v1/cli-check/?build_date=, POST /api/v1/invite/</li>
<li>GET /api/v1/access-key/, GET /api/v1/get-azure-credential/</li>
<li>GET, POST /api/v1/payment/org/</li>
<li>POST /api/v1/run/ (multipart, streams the job's log), POST /api/v1/cluster/ (multipart, streams the launch)</li>
<li>GET /api/v1/users/clusters/, GET /api/v1/clusters/org?include_deleted=true</li>
<li>DELETE /api/v1/cluster/ID/, PATCH /api/v1/clusters/ID/status/</li>
<li>GET /api/v1/users/jobs/?since=, GET /api/v1/users/jobs/ID/</li>
<li>GET, POST /api/v1/store/; PATCH, DELETE /api/v1/store/?name=</li>
<li>GET /api/health/, GET /api/docs/</li>
<li>POST /v1/infraRecommendation (the recommendation server's call; point AIML_URL at this address)</li>
</ul>
</body></html>
)";

}  // namespace

// The job count is asked for on each request, so ctx must outlive the server. The page handler
// captures nothing, since its text is a constant.
void RegisterInfoRoutes(httplib::Server& server, Context& ctx) {
  server.Get("/api/health/", [&ctx](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, {{"status", "ok"}, {"running_jobs", ctx.jobs.Running()}});
  });
  server.Get("/api/docs/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kDocs, "text/html; charset=utf-8");
  });
}

}  // namespace nimbrel::emulator
