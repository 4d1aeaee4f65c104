#pragma once
// The `job` command group: download, list and wait, all behind the session guard.

#include <memory>
#include <string_view>

#include "pkg/cli/cli.h"

namespace nimbrel::job {

/// The group with its verbs; every verb first requires a valid session.
std::unique_ptr<cli::Command> NewCmd();

std::unique_ptr<cli::Command> newDownloadCmd();
std::unique_ptr<cli::Command> newListCmd();
std::unique_ptr<cli::Command> newLogCmd();
std::unique_ptr<cli::Command> newWaitCmd();

}  // namespace nimbrel::job
