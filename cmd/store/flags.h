#pragma once
// The flags that `store create` and `store update` share.

#include <string>

#include "cmd/store/store.h"

namespace nimbrel::store {

/// Binds the credential flags and --global to `opts`.
inline void bindCredentialFlags(cli::Command& cmd, Options& opts) {
  auto& f = cmd.Flags();
  f.StringVar(&opts.awsAccessKeyID, "aws-access-key-id", "", "AWS Access Key ID");
  f.StringVar(&opts.awsSecretAccessKey, "aws-secret-access-key", "", "AWS Secret Access Key");
  f.StringVar(&opts.azureClientID, "azure-client-id", "", "Azure Client ID");
  f.StringVar(&opts.azureClientSecret, "azure-client-secret", "", "Azure Client Secret");
  f.StringVar(&opts.azureTenantID, "azure-tenant-id", "", "Azure Tenant ID");
  f.BoolVar(&opts.global, "global", false, "Automatically mount to all clusters and jobs");
}

}  // namespace nimbrel::store
