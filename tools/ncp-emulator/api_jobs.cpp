// The user's jobs: the list (optionally since a time) and one job's details,
// including where its outputs were written.

#include <fmt/format.h>

#include <algorithm>

#include "tools/ncp-emulator/clock.h"
#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {

namespace {

nlohmann::json nullIfEmpty(const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); }

void listJobs(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  std::optional<int64_t> since;
  if (req.has_param("since")) {
    std::string text = req.get_param_value("since");
    std::replace(text.begin(), text.end(), ' ', '+');  // an unescaped "+" of an offset
    since = ParseTime(text);
    if (!since) return SendFieldErrors(res, {{"since", {"Enter a valid date/time."}}});
  }
  nlohmann::json list = nlohmann::json::array();
  ctx.state.Read([&](const Data& data) {
    // Newest first, as the platform lists them.
    for (auto it = data.jobs.rbegin(); it != data.jobs.rend(); ++it) {
      if (it->userId != user->id) continue;
      if (since) {
        auto created = ParseTime(it->createdAt);
        if (!created || *created < *since) continue;
      }
      list.push_back(JobJSON(*it));
    }
  });
  SendJSON(res, 200, list);
}

void jobDetails(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  int64_t id = std::stoll(req.matches[1]);
  std::optional<Job> job;
  ctx.state.Read([&](const Data& data) {
    for (const auto& j : data.jobs) {
      if (j.id == id && j.userId == user->id) job = j;
    }
  });
  if (!job) return SendDetail(res, 404, "Not found.");
  nlohmann::json details = JobJSON(*job);
  // Outputs live in the bucket (AWS) or container (Azure) named after the
  // cluster, under the job's id, whatever cloud the job asked for.
  details["job_cloud"] = job->cloud;
  details["cloud"] = ctx.opts.storageCloud;
  details["bucket_name"] = job->clusterName;
  details["azure_storage_account"] = ctx.opts.azureStorageAccount;
  details["storage_url"] =
      ctx.opts.storageCloud == "azure"
          ? fmt::format("https://{}.blob.core.windows.net/{}/{}/", ctx.opts.azureStorageAccount, job->clusterName, job->id)
          : fmt::format("s3://{}/{}/", job->clusterName, job->id);
  // Outputs are served by this emulator's own read-only S3 endpoint unless
  // another S3 emulator was named.
  if (!ctx.opts.s3Endpoint.empty()) details["s3_endpoint"] = ctx.opts.s3Endpoint;
  else if (ctx.opts.storageCloud != "azure" && !ctx.selfURL.empty()) details["s3_endpoint"] = ctx.selfURL + "/s3";
  details["output_dir"] = nullIfEmpty(job->outputDir);
  details["scratch_dir"] = nullIfEmpty(job->scratchDir);
  details["setup"] = job->setup;
  SendJSON(res, 200, details);
}

}  // namespace

nlohmann::json JobJSON(const Job& j) {
  return {{"id", j.id},
          {"status", j.status},
          {"created_at", j.createdAt},
          {"completed_at", nullIfEmpty(j.completedAt)},
          {"region", j.region},
          {"cluster_name", j.clusterName},
          {"cluster_id", j.clusterId},
          {"cloud", j.cloud},
          {"command", j.command},
          {"exit_code", j.exitCode < 0 ? nlohmann::json(nullptr) : nlohmann::json(j.exitCode)}};
}

void RegisterJobRoutes(httplib::Server& server, Context& ctx) {
  server.Get("/api/v1/users/jobs/",
             [&ctx](const httplib::Request& req, httplib::Response& res) { listJobs(ctx, req, res); });
  server.Get(R"(/api/v1/users/jobs/(\d{1,18})/)",
             [&ctx](const httplib::Request& req, httplib::Response& res) { jobDetails(ctx, req, res); });
}

}  // namespace nimbrel::emulator
