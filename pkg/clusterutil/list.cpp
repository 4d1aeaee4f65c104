#include <fmt/format.h>

#include <ostream>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/clusterutil/clusterutil.h"
#include "pkg/htmlutil/htmlutil.h"
#include "pkg/http/http.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/requestid/requestid.h"
#include "pkg/strutil/strutil.h"

namespace nimbrel::clusterutil {
namespace {

// How much of an error answer's body a message shows.
constexpr std::size_t kShownBodyBytes = 2000;

// Explains an error answer to the user; the caller's error carries status and body.
void reportStatus(const http::Response& resp, logger::Logger& log, std::ostream& out) {
  if (resp.status >= 400 && resp.status <= 499) {
    log.Info("You probably need to login again or sign up first.");
    log.Debug(fmt::format("4xx error: status={}, response={}", resp.status, strutil::Abbreviate(resp.body, kShownBodyBytes)));
  } else if (resp.status >= 500) {
    log.Error(requestid::FormatError(
        fmt::format("An uncertain error occurred on the server, contact {}.", buildinfo::SupportEmail)));
    log.Debug(fmt::format("5xx error: status={}, response={}", resp.status, strutil::Abbreviate(resp.body, kShownBodyBytes)));
  } else {
    std::string reason = resp.reason.empty() ? http::StatusText(resp.status) : resp.reason;
    // Server text on standard output: cut to its start and with controls escaped.
    std::string body = htmlutil::FormatResponseBody(strutil::Abbreviate(resp.body, kShownBodyBytes));
    out << fmt::format("Non-OK response: {} {}\n{}\n", resp.status, strutil::EscapeControls(reason),
                       strutil::EscapeControls(body, "\n\t"))
        << std::flush;
  }
}

Result<std::vector<Cluster>> decodeClusters(Result<http::Response> resp, logger::Logger& log, std::ostream& out) {
  if (!resp) return Fail("error fetching clusters: " + resp.error());
  if (resp->status != 200) {
    reportStatus(*resp, log, out);
    // An error page can be huge; the start of it says what it is.
    return Fail(fmt::format("Failed to retrieve clusters: status={}, response={}", resp->status,
                            strutil::Abbreviate(resp->body, kShownBodyBytes)));
  }

  nlohmann::json parsed;
  if (auto depth = jsontext::CheckDepth(resp->body); !depth) return Fail("error parsing response: " + depth.error());
  try {
    parsed = nlohmann::json::parse(resp->body);
  } catch (const std::exception& e) {
    return Fail("error parsing response: " + jsontext::ErrorText(e));
  }
  if (!parsed.is_array())
    return Fail(fmt::format("error parsing response: expected a JSON array, got {}", parsed.type_name()));
  std::vector<Cluster> clusters;
  clusters.reserve(parsed.size());
  for (auto& record : parsed) {
    if (!record.is_object())
      return Fail(
          fmt::format("error parsing response: expected an array of objects, found {}", record.type_name()));
    clusters.push_back(std::move(record));
  }
  return clusters;
}

}  // namespace

Result<std::vector<Cluster>> ListClusters(const ncp::Client& client, const ClusterFilter& filter,
                                          logger::Logger& log, std::ostream& out) {
  std::vector<Cluster> clusters;
  if (filter.OrganizationWide) {
    Result<std::vector<Cluster>> mine = decodeClusters(client.GetUserClusters(), log, out);
    if (!mine) return Fail("error fetching user clusters: " + mine.error());
    Result<std::vector<Cluster>> org = decodeClusters(client.GetOrgClusters(), log, out);
    if (!org) return Fail("error fetching org clusters: " + org.error());
    clusters = std::move(*mine);
    clusters.insert(clusters.end(), std::make_move_iterator(org->begin()),
                    std::make_move_iterator(org->end()));
    clusters = DeduplicateClusters(clusters);
  } else {
    Result<std::vector<Cluster>> mine = decodeClusters(client.GetUserClusters(), log, out);
    if (!mine) return mine;
    clusters = std::move(*mine);
  }
  if (clusters.empty()) return clusters;
  return FilterClusters(clusters, filter, log);
}

Result<> DeleteCluster(const ncp::Client& client, std::string_view clusterID, logger::Logger& log) {
  Result<std::string> id = ValidateAndExtractClusterID(clusterID);
  if (!id) return Fail(id.error());
  log.Debug(fmt::format("Will delete cluster with ID={}", *id));
  if (Result<> done = client.DeleteAPIV1Cluster(*id); !done)
    return Fail("failed to delete cluster: " + done.error());
  log.Info("Cluster deleted successfully");
  return {};
}

}  // namespace nimbrel::clusterutil
