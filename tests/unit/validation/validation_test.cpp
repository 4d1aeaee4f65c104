/*
 * Checks the rules for email addresses and passwords. An email is either returned in normalized
 * form or refused with one reason, and IsValidEmail must agree with that verdict. A password is
 * measured against its rules without stopping at the first failure, so the result is a list in a
 * fixed order.
 */
#include "pkg/validation/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::validation {
namespace {

TEST(ValidateEmail, AcceptsAndNormalizes) {
  struct Case {
    std::string input, normalized;
  };
  // Blanks, tabs and line feeds around the address are dropped and letters become lower case;
  // signs such as "+" and "%" inside it are kept.
  for (const Case& c : std::vector<Case>{
           {"ada@example.com", "ada@example.com"},
           {"  Ada.Lovelace@Example.COM \t", "ada.lovelace@example.com"},
           {"a_b%c+d-e@sub-domain.example.co", "a_b%c+d-e@sub-domain.example.co"},
           {"x@y.io\n", "x@y.io"},
       }) {
    auto r = ValidateEmail(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
    EXPECT_EQ(r->Normalized, c.normalized);
    // Gets the raw input, not the normalized one, so it has to put up with the same surrounding
    // blanks.
    EXPECT_TRUE(IsValidEmail(c.input));
  }
}

TEST(ValidateEmail, Rejects) {
  struct Case {
    std::string input, error;
  };
  // Only a text of length zero is called empty. Three blanks get the general message, so the test
  // for emptiness looks at the input before trimming.
  for (const Case& c : std::vector<Case>{
           {"", "email cannot be empty"},
           {"   ", "email is not valid"},
           {"ada@example.c", "email is not valid"},  // one-letter final label
           {"ada lovelace@example.com", "email is not valid"},
           {"ada@example", "email is not valid"},
           {"@example.com", "email is not valid"},
           {"ada@@example.com", "email is not valid"},
           {"ada@example.c0m", "email is not valid"},
           {"adä@example.com", "email is not valid"},          // ASCII only
           {"ada@example.com\nx@y.io", "email is not valid"},  // whole text, not one line of it
       }) {
    auto r = ValidateEmail(c.input);
    // Printed with escapes, so a line feed or a run of blanks in the input can be seen in the
    // failure message.
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.input);
    EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.input);
    EXPECT_FALSE(IsValidEmail(c.input));
  }
}

TEST(ValidatePassword, CollectsEveryFailedRuleInOrder) {
  struct Case {
    std::string password;
    std::vector<std::string> problems;
  };
  const std::string kLen = "Password must be at least 8 characters long.";
  const std::string kUpper = "Password must contain at least one uppercase letter.";
  const std::string kLower = "Password must contain at least one lowercase letter.";
  const std::string kDigit = "Password must contain at least one digit.";
  const std::string kSpecial = "Password must contain at least one special character.";
  // The order is length, uppercase, lowercase, digit, special. "abc" has only its lowercase
  // letters in its favour and so collects the other four. Length counts characters: "Ab1!" plus
  // four "é" makes eight and passes.
  for (const Case& c : std::vector<Case>{
           {"abc", {kLen, kUpper, kDigit, kSpecial}},
           {"", {kLen, kUpper, kLower, kDigit, kSpecial}},
           {"Abcdefg1!", {}},
           {"Abcdefg1_", {}},  // the underscore is special
           {"Abcdefg1é", {}},  // so is anything outside ASCII
           {"Abcdef1!", {}},   // exactly eight
           {"Abcde1!", {kLen}},
           {"ABCDEFG1!", {kLower}},
           {"abcdefg1!", {kUpper}},
           {"Abcdefgh!", {kDigit}},
           {"Abcdefgh1", {kSpecial}},
           {"Ab1!éééé", {}},     // eight characters, more bytes
           {"Ab1!ééé", {kLen}},  // seven characters, ten bytes
       }) {
    auto [ok, problems] = ValidatePasswordWithErrors(c.password);
    EXPECT_EQ(problems, c.problems) << c.password;
    // The flag and the list must not disagree: it is true exactly when no problem is expected.
    EXPECT_EQ(ok, c.problems.empty()) << c.password;
  }
}

}  // namespace
}  // namespace nimbrel::validation
