/*
 * Points HOME at a throwaway directory, clears the environment overrides and writes the optional
 * config file before it resets and loads the process-wide configuration, so the load sees only
 * what the test set up.
 */
#include "tests/support/config_home.h"

#include <sys/stat.h>

#include <stdexcept>

#include "pkg/config/config.h"

namespace nimbrel::testing {

ConfigHome::ConfigHome(const std::string& json) {
  env_.Set("HOME", (dir_.path() / "home").string());
  for (const char* name : {"ACCESS_TOKEN", "REFRESH_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                           "AWS_SESSION_TOKEN", "EXPIRATION", "DEFAULT_CUST_NAME", "DEFAULT_CUST_EMAIL",
                           "DEFAULT_CUST_ORGANIZATION"})
    env_.Unset(name);
  if (!json.empty()) {
    auto path = dir_.Write("home/.nimbrel/config", json);
    chmod(path.parent_path().c_str(), 0700);
    chmod(path.c_str(), 0600);
  }
  config::ResetForTesting();
  if (auto r = config::Load(); !r) throw std::runtime_error("config load failed: " + r.error());
}

// The reset runs before the members are destroyed, while the temporary home and environment are
// still in place.
ConfigHome::~ConfigHome() { config::ResetForTesting(); }

std::string ConfigHome::ConfigPath() const { return (dir_.path() / "home/.nimbrel/config").string(); }

std::string ConfigHome::ReadConfig() const { return dir_.Read("home/.nimbrel/config"); }

}  // namespace nimbrel::testing
