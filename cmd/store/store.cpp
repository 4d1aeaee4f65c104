/*
 * Holds what the store verbs share: the command group, the request built from flags, and the table
 * built from answers. Create and update send what BuildRequest returns and print through
 * StoreTable, which list uses too. Secrets enter requests as given, but a table cell shows only
 * the fixed mask.
 */
#include "cmd/store/store.h"

#include <sstream>

#include "pkg/input/mask.h"
#include "pkg/sessionguard/sessionguard.h"
#include "pkg/table/table.h"

namespace nimbrel::store {
namespace {

// How a secret is shown: never its text, never its length.
const std::string kMasked(input::kMask);

}  // namespace

std::unique_ptr<cli::Command> NewCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "store";
  cmd->Short = "Manage Nimbrel stores";
  sessionguard::RequireSession(*cmd);
  cmd->AddCommand(newCreateCmd());
  cmd->AddCommand(newDeleteCmd());
  cmd->AddCommand(newListCmd());
  cmd->AddCommand(newUpdateCmd());
  return cmd;
}

ncp::StoreRequest BuildRequest(const Options& opts, std::optional<std::string> name) {
  ncp::StoreRequest req;
  if (name) req.Name = std::move(*name);
  // Empty values are copied like the others; nothing is filtered at this point.
  req.URL = opts.url;
  req.AWSAccessKeyID = opts.awsAccessKeyID;
  req.AWSSecretAccessKey = opts.awsSecretAccessKey;
  req.AzureClientID = opts.azureClientID;
  req.AzureClientSecret = opts.azureClientSecret;
  req.AzureTenantID = opts.azureTenantID;
  req.IsGlobal = opts.global;
  return req;
}

std::string CredentialsCell(const ncp::StoreResponse& s) {
  // The AWS key id decides first, so a store that also has Azure ids shows only the AWS pair.
  if (!s.AWSAccessKeyID.empty())
    return "AWS_ACCESS_KEY_ID=" + s.AWSAccessKeyID + "\nAWS_SECRET_ACCESS_KEY=" + kMasked;
  // A client id without a tenant id falls through to an empty cell.
  if (!s.AzureClientID.empty() && !s.AzureTenantID.empty())
    return "AZURE_CLIENT_ID=" + s.AzureClientID + "\nAZURE_CLIENT_SECRET=" + kMasked +
           "\nAZURE_TENANT_ID=" + s.AzureTenantID;
  return "";
}

std::string StoreTable(const std::vector<ncp::StoreResponse>& stores) {
  // The writer needs a stream to be constructed, but the text is taken from String() below.
  std::ostringstream unused;
  table::Writer t = table::New(unused);
  t.SetHeader({"NAME", "URL", "CREDENTIALS", "GLOBAL"});
  for (const auto& s : stores) t.Append({s.Name, s.URL, CredentialsCell(s), s.IsGlobal ? "true" : "false"});
  return t.String();
}

}  // namespace nimbrel::store
