// `nimbrel cluster status --id=N STATUS`: sets a cluster's status.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "cmd/cluster/cluster.h"
#include "pkg/clusterutil/clusterutil.h"
#include "pkg/config/config.h"
#include "pkg/http/http.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::cluster {
namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace

Result<> SetStatus(const std::string& idText, const std::string& status) {
  logger::Logger& log = logger::GetLogger();
  log.Debug("Running cluster status command");

  auto id = clusterutil::ValidateAndExtractClusterID(idText);
  if (!id) {
    log.Error(requestid::FormatError(id.error()));
    return cli::SilentFailure();
  }

  std::string newStatus = upper(status);
  http::Request req;
  req.method = "PATCH";
  req.url = fmt::format("{}/api/v1/clusters/{}/status/", ncp::BaseURL(), *id);
  req.body = jsontext::Encode(nlohmann::ordered_json{{"status", newStatus}});
  req.headers.Set("Authorization", "Bearer " + config::GetString("access_token"));
  req.headers.Set("Content-Type", "application/json");
  std::map<std::string, std::string> idHeader;
  requestid::AddToRequest(idHeader);
  for (auto& [name, value] : idHeader) req.headers.Set(name, value);

  auto res = http::Do(req);
  if (!res) {
    log.Error(requestid::FormatError(fmt::format("Error sending request: {}", res.error())));
    return cli::SilentFailure();
  }
  if (res->status == 200) {
    log.Info(fmt::format("Cluster {} status updated to {}", *id, newStatus));
    return {};
  }
  log.Error(requestid::FormatError(
      fmt::format("Failed to update cluster status: status={}, response={}", res->status, res->body)));
  if (res->status == 403) log.Error(requestid::FormatError("You probably need to login again."));
  return cli::SilentFailure();
}

std::unique_ptr<cli::Command> newStatusCmd() {
  auto id = std::make_shared<std::string>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "status --id=N STATUS";
  cmd->Short = "Update cluster status (PENDING, INUSE, DELETED, READY)";
  cmd->Long =
      "Update the status of a cluster.\n\nSuggested statuses: PENDING, INUSE, DELETED, READY\n\nExample: "
      "nimbrel "
      "cluster status --id=1234 READY";
  cmd->Args = cli::ExactArgs(1);
  cmd->Flags().StringVar(id.get(), "id", "", "Cluster ID to update");
  cmd->MarkRequired("id");
  cmd->Run = [id](cli::Command&, const std::vector<std::string>& args) -> Result<> {
    return SetStatus(*id, args[0]);
  };
  return cmd;
}

}  // namespace nimbrel::cluster
