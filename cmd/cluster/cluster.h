#pragma once
// The `cluster` command group: create, delete, list and status, all behind
// the session guard.

#include <memory>
#include <string>

#include "pkg/cli/cli.h"
#include "lib/errors/errors.h"
#include "pkg/logger/logger.h"

namespace nimbrel::cluster {

/// The group with its verbs; every verb first requires a valid session.
std::unique_ptr<cli::Command> NewCmd();

std::unique_ptr<cli::Command> newCreateCmd();
std::unique_ptr<cli::Command> newDeleteCmd();
std::unique_ptr<cli::Command> newListCmd();
std::unique_ptr<cli::Command> newStatusCmd();

/// `cluster delete`: deletes the cluster named by `idText` (an id, or any
/// text ending in one). Fails with the reason as an error log line when the
/// id is refused or the request failed.
Outcome Delete(const std::string& idText, logger::Logger& log);

/// `cluster status`: sets the status (upper-cased) of the cluster named by
/// `idText`. Fails with the reason as error log lines when the id is refused
/// or the server did not answer 200.
Outcome SetStatus(const std::string& idText, const std::string& status, logger::Logger& log);

}  // namespace nimbrel::cluster
