#pragma once
// A configuration store loaded from a throwaway home directory, for in-process
// tests of code that reads or writes the configuration. Environment overrides
// of the configuration keys are removed for the test's duration.

#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace nimbrel::testing {

class ConfigHome {
 public:
  /// Writes `$HOME/.nimbrel/config` with `json` (unless empty) and loads it.
  explicit ConfigHome(const std::string& json = "{}");
  ~ConfigHome();
  ConfigHome(const ConfigHome&) = delete;
  ConfigHome& operator=(const ConfigHome&) = delete;

  std::string ConfigPath() const;
  /// The file's current content.
  std::string ReadConfig() const;
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace nimbrel::testing
