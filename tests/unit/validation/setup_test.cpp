/*
 * Checks which warnings a setup command draws for its package manager calls. A table pairs command
 * lines with the exact list expected, so a missing, extra or reordered warning fails a row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/validation/validation.h"

namespace nimbrel::validation {
namespace {

const std::string kAptY = "You have specified an apt command without -y, the setup will probably fail.";
const std::string kAptSudo = "You have specified an apt command without sudo, which will probably fail.";
const std::string kDnfY = "You have specified a dnf command without -y, the setup will probably fail.";
const std::string kDnfSudo = "You have specified a dnf command without sudo, which will probably fail.";
// There is no "-y" text for apk: "apk add curl" is faulted only for the missing sudo.
const std::string kApkSudo = "You have specified an apk command without sudo, which will probably fail.";

TEST(SetupCommandWarnings, Table) {
  struct Case {
    std::string setup;
    std::vector<std::string> warnings;
  };
  // The order is apt, dnf, apk, with "-y" before sudo, whatever the number of commands in the
  // line. Letter case does not matter, and a subcommand such as "apt show" draws no warning.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"pip install -r requirements.txt", {}},
           {"apt install x", {kAptY, kAptSudo}},
           {"sudo apt install -y x", {}},
           {"sudo apt-get install x", {}},
           {"apt-get install x", {}},  // "apt-get" is not "apt" followed by a blank
           {"SUDO APT UPDATE --yes", {}},
           {"sudo apt autoremove", {kAptY}},
           {"apt purge -y x", {kAptSudo}},
           {"dnf install x", {kDnfY, kDnfSudo}},
           {"sudo dnf erase x", {kDnfY}},
           {"sudo dnf install --yes x", {}},  // "--yes" holds "-y"
           {"apk add curl", {kApkSudo}},
           {"sudo apk add curl", {}},
           {"apt install x && dnf update && apk search y", {kAptY, kAptSudo, kDnfY, kDnfSudo, kApkSudo}},
           {"apt show x", {}},
       }) {
    EXPECT_EQ(SetupCommandWarnings(c.setup), c.warnings) << c.setup;
  }
}

}  // namespace
}  // namespace nimbrel::validation
