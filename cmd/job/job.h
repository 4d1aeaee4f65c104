#pragma once
// The `job` command group: download and list, both behind the session guard.

#include <memory>

#include "pkg/cli/cli.h"

namespace nimbrel::job {

/// The group with its verbs; every verb first requires a valid session.
std::unique_ptr<cli::Command> NewCmd();

std::unique_ptr<cli::Command> newDownloadCmd();
std::unique_ptr<cli::Command> newListCmd();

}  // namespace nimbrel::job
