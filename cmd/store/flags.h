/*
 * Registers the credential flags and --global on a command, while --url stays with each caller
 * because create requires it and update does not.
 */
#pragma once
// The flags that `store create` and `store update` share.

#include <string>

#include "cmd/store/store.h"

namespace nimbrel::store {

/// Binds the credential flags and --global to `opts`.
inline void bindCredentialFlags(cli::Command& cmd, Options& opts) {
  // The flags are bound to the fields of opts by address, so opts must live until parsing and Run
  // are done; both callers hold it in a shared_ptr captured by Run.
  auto& f = cmd.Flags();
  f.StringVar(&opts.awsAccessKeyID, "aws-access-key-id", "", "AWS Access Key ID");
  f.StringVar(&opts.awsSecretAccessKey, "aws-secret-access-key", "",
              "AWS Secret Access Key; '-' reads it from standard input (typed without echo on a terminal), "
              "keeping it out of the process list");
  f.StringVar(&opts.azureClientID, "azure-client-id", "", "Azure Client ID");
  f.StringVar(&opts.azureClientSecret, "azure-client-secret", "",
              "Azure Client Secret; '-' reads it from standard input (typed without echo on a terminal), "
              "keeping it out of the process list");
  f.StringVar(&opts.azureTenantID, "azure-tenant-id", "", "Azure Tenant ID");
  f.BoolVar(&opts.global, "global", false, "Automatically mount to all clusters and jobs");
}

}  // namespace nimbrel::store
