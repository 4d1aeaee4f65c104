// `nimbrel cluster status --id=N STATUS`: sets a cluster's status.

#include <fmt/format.h>

#include <memory>

#include "cmd/cluster/cluster.h"
#include "pkg/clusterutil/clusterutil.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"
#include "pkg/requestid/requestid.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::cluster {

// The ID is checked before a client is built, so a malformed one sends no request. The status is
// only uppercased, not compared with the suggested values: "ready" goes out as "READY", and an
// unknown word is left for the server to judge.
Outcome SetStatus(const std::string& idText, const std::string& status, logger::Logger& log) {
  log.Debug("Running cluster status command");

  auto id = clusterutil::ValidateAndExtractClusterID(idText);
  if (!id) return LogFailure(id.error());

  std::string newStatus = strutil::ToUpperASCII(status);
  auto updated = ncp::NewClient().SetClusterStatus(*id, newStatus);
  if (updated) {
    log.Info(fmt::format("Cluster {} status updated to {}", *id, newStatus));
    return {};
  }
  const ncp::Error& e = updated.error();
  // A transport error is reported by its message alone; the other kinds are reported by the
  // reply's status and body.
  if (e.Is(ncp::Error::Kind::Transport))
    return LogFailure(fmt::format("Error sending request: {}", e.message));
  std::string failed =
      fmt::format("Failed to update cluster status: status={}, response={}", e.status, e.body);
  // A 403 gives two messages, the server's reply first and then the login hint as the returned
  // failure.
  if (e.status != 403) return LogFailure(failed);
  cli::LogError(log, failed);
  return LogFailure("You probably need to login again.");
}

// The flag writes through a raw pointer into the string, so the Run lambda's shared copy keeps it
// alive after this function returns.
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
  cmd->Run = [id](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    return SetStatus(*id, args[0], c.IO().Log());
  };
  return cmd;
}

}  // namespace nimbrel::cluster
