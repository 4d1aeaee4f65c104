#pragma once
// The `store` command group: create, delete, list and update named storage
// locations (S3 buckets and Azure Blob containers) on NCP, all behind the
// session guard. Secrets given to these commands are sent to NCP and never
// printed or logged; where an answer repeats one, it is shown hidden.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.h"
#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"
#include "pkg/ncp/records.h"

namespace nimbrel::store {

/// The group with its verbs; every verb first requires a valid session.
std::unique_ptr<cli::Command> NewCmd();

std::unique_ptr<cli::Command> newCreateCmd();
std::unique_ptr<cli::Command> newDeleteCmd();
std::unique_ptr<cli::Command> newListCmd();
std::unique_ptr<cli::Command> newUpdateCmd();

/// Values of the flags of `create` and `update`.
struct Options {
  std::string url;
  std::string awsAccessKeyID;
  std::string awsSecretAccessKey;
  std::string azureClientID;
  std::string azureClientSecret;
  std::string azureTenantID;
  bool global = false;
};

/// The value of a secret flag that asks for the secret on standard input.
inline constexpr std::string_view kFromInput = "-";

/// Replaces each secret flag whose value is "-" with a line read from
/// standard input: prompted for without echo on a terminal, read as it is
/// from a pipe (AWS secret first, then Azure's, when both ask). Keeps secrets
/// out of the command line, where every user of the machine can see them.
Result<> ReadSecretsFromInput(iostreams::IOStreams& io, Options& opts);

/// `text` with every secret of `opts` hidden, wherever a server echoed it
/// (an error message, a URL).
std::string HideGivenSecrets(std::string_view text, const Options& opts);

/// The request for these flags: only the non-empty values, IsGlobal only when
/// --global was given, and the name when there is one.
ncp::StoreRequest BuildRequest(const Options& opts, std::optional<std::string> name);

/// The CREDENTIALS cell of a store: the AWS key id, else the Azure client and
/// tenant ids (both needed), each secret as eight asterisks whatever it is.
std::string CredentialsCell(const ncp::StoreResponse& store);

/// The plain store table: NAME, URL, CREDENTIALS, GLOBAL and one row per store.
std::string StoreTable(const std::vector<ncp::StoreResponse>& stores);

/// The actions, on the stored session's client. They fail with
/// "failed to <verb> store: <cause>", which the framework prints as "Error: ...".
Outcome Create(iostreams::IOStreams& io, const Options& opts, std::optional<std::string> name);
Outcome Delete(iostreams::IOStreams& io, const std::string& name);
/// List prints the table, or with --json the array of stores.
Outcome List(iostreams::IOStreams& io, const jsonout::Options& output = {});
Outcome Update(iostreams::IOStreams& io, const Options& opts, const std::string& name);

}  // namespace nimbrel::store
