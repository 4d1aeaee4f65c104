/*
 * Fetches cluster lists from NCP and deletes single clusters, turning client failures into error
 * text for the caller. A listing passes each answer through decodeClusters, which yields the
 * records or an error; for a refused status it first has reportStatus tell the user what happened.
 * Organisation-wide listings merge two fetches before the client-side filter runs. Deletion takes
 * a separate path that reduces the identifier to its digits before sending a request.
 */
#include <fmt/format.h>

#include <ostream>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/clusterutil/clusterutil.h"
#include "pkg/htmlutil/htmlutil.h"
#include "lib/http/http.h"
#include "pkg/requestid/requestid.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::clusterutil {
namespace {

// How much of an error answer's body a message shows.
constexpr std::size_t kShownBodyBytes = 2000;

// Explains a refused answer to the user; the caller's error carries status and body.
void reportStatus(const ncp::Error& e, logger::Logger& log, std::ostream& out) {
  if (e.status >= 400 && e.status <= 499) {
    log.Info("You probably need to login again or sign up first.");
    log.Debug(fmt::format("4xx error: status={}, response={}", e.status,
                          strutil::Abbreviate(e.body, kShownBodyBytes)));
  } else if (e.status >= 500) {
    log.Error(requestid::FormatError(
        fmt::format("An uncertain error occurred on the server, contact {}.", buildinfo::SupportEmail)));
    log.Debug(fmt::format("5xx error: status={}, response={}", e.status,
                          strutil::Abbreviate(e.body, kShownBodyBytes)));
  } else {
    // Reached for statuses below 400, such as 302. HTTP/2 answers carry no reason phrase, so an
    // empty one is looked up from the status code.
    std::string reason = e.reason.empty() ? http::StatusText(e.status) : e.reason;
    // Server text on standard output: cut to its start and with controls escaped.
    std::string body = htmlutil::FormatResponseBody(strutil::Abbreviate(e.body, kShownBodyBytes));
    out << fmt::format("Non-OK response: {} {}\n{}\n", e.status, strutil::EscapeControls(reason),
                       strutil::EscapeControls(body, "\n\t"))
        << std::flush;
  }
}

Result<std::vector<Cluster>> decodeClusters(ncp::Answer<std::vector<Cluster>> clusters, logger::Logger& log,
                                            std::ostream& out) {
  if (clusters) return std::move(*clusters);
  const ncp::Error& e = clusters.error();
  // These two kinds return before reportStatus, which chooses its message by status alone and
  // could present them as a refused answer.
  if (e.Is(ncp::Error::Kind::Transport)) return Fail("error fetching clusters: " + e.message);
  if (e.Is(ncp::Error::Kind::Undecodable)) return Fail("error parsing response: " + e.message);
  reportStatus(e, log, out);
  // An error page can be huge; the start of it says what it is.
  return Fail(fmt::format("Failed to retrieve clusters: status={}, response={}", e.status,
                          strutil::Abbreviate(e.body, kShownBodyBytes)));
}

}  // namespace

Result<std::vector<Cluster>> ListClusters(const ncp::Client& client, const ClusterFilter& filter,
                                          logger::Logger& log, std::ostream& out) {
  std::vector<Cluster> clusters;
  if (filter.OrganizationWide) {
    Result<std::vector<Cluster>> mine = decodeClusters(client.ListUserClusters(), log, out);
    // Prefixes stack: a transport failure here reads "error fetching user clusters: error fetching
    // clusters: ...". The plain listing below returns the inner text alone.
    if (!mine) return Fail("error fetching user clusters: " + mine.error());
    Result<std::vector<Cluster>> org = decodeClusters(client.ListOrgClusters(), log, out);
    if (!org) return Fail("error fetching org clusters: " + org.error());
    clusters = std::move(*mine);
    // The user's own records must come first: de-duplication keeps the first record of each id, so
    // for a cluster in both lists the user's copy survives.
    clusters.insert(clusters.end(), std::make_move_iterator(org->begin()),
                    std::make_move_iterator(org->end()));
    clusters = DeduplicateClusters(clusters);
  } else {
    Result<std::vector<Cluster>> mine = decodeClusters(client.ListUserClusters(), log, out);
    if (!mine) return mine;
    clusters = std::move(*mine);
  }
  if (clusters.empty()) return clusters;
  return FilterClusters(clusters, filter, log);
}

Result<> DeleteCluster(const ncp::Client& client, std::string_view clusterID, logger::Logger& log) {
  // The request carries only the trailing digits, so "team-a-clst-17" deletes cluster 17. Input
  // without them fails here, before NCP is contacted.
  Result<std::string> id = ValidateAndExtractClusterID(clusterID);
  if (!id) return Fail(id.error());
  log.Debug(fmt::format("Will delete cluster with ID={}", *id));
  if (auto done = client.DeleteCluster(*id); !done)
    return Fail("failed to delete cluster: " + done.error().message);
  log.Info("Cluster deleted successfully");
  return {};
}

}  // namespace nimbrel::clusterutil
