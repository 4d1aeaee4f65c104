// Stores and payment cards end to end: the real binary against the local
// control plane, from login through create, list, update and delete.

#include "tests/e2e/workflow_support.h"

namespace nimbrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives stores and payment cards through the real program, with the emulator keeping state
// between commands. Each test starts the emulator and logs in before anything else, and then every
// step builds on what earlier ones left behind. Reordering steps therefore changes the expected
// results: a duplicate needs the first store to exist, and the question about adding another card
// needs a card on file.
class StoresAndBillingWorkflow : public WorkflowTest {};

TEST_F(StoresAndBillingWorkflow, StoreLifecycle) {
  StartEmulator();
  ASSERT_EQ(Login().exitCode, 0);

  RunResult created = sb.Run("store", "create", "training-data", "--url", "s3://ml-bucket/datasets",
                             "--aws-access-key-id", "AKIAEMULATOR", "--aws-secret-access-key", "emulator-secret-1");
  ASSERT_EQ(created.exitCode, 0) << created;
  EXPECT_EQ(created.out,
            "NAME           URL                      CREDENTIALS                     GLOBAL\n"
            "training-data  s3://ml-bucket/datasets  AWS_ACCESS_KEY_ID=AKIAEMULATOR  false\n"
            "                                        AWS_SECRET_ACCESS_KEY=********\n");

  // No name is given, and the store comes back as "results", the last segment of its URL.
  RunResult unnamed = sb.Run("store", "create", "--url", "https://acct.blob.core.windows.net/results",
                             "--azure-client-id", "cid", "--azure-client-secret", "s", "--azure-tenant-id", "tid");
  ASSERT_EQ(unnamed.exitCode, 0) << unnamed;
  EXPECT_THAT(unnamed.out, HasSubstr("results  https://acct.blob.core.windows.net/results  AZURE_CLIENT_ID=cid"));

  RunResult updated = sb.Run("store", "update", "training-data", "--url", "s3://ml-bucket/v2", "--global");
  ASSERT_EQ(updated.exitCode, 0) << updated;
  // The access key was not passed to this update, yet it is still listed: flags left out keep
  // their stored values.
  EXPECT_THAT(updated.out, HasSubstr("training-data  s3://ml-bucket/v2  AWS_ACCESS_KEY_ID=AKIAEMULATOR  true\n"));

  RunResult listed = sb.Run("store", "list");
  ASSERT_EQ(listed.exitCode, 0) << listed;
  EXPECT_THAT(listed.out, HasSubstr("training-data  s3://ml-bucket/v2"));
  // The first store's URL no longer contains this word, so it can only match the unnamed store.
  EXPECT_THAT(listed.out, HasSubstr("results"));
  EXPECT_THAT(listed.out, Not(HasSubstr("emulator-secret-1")));

  // Has to run before the delete below, while the name is still taken.
  RunResult duplicate = sb.Run("store", "create", "training-data", "--url", "s3://other");
  EXPECT_EQ(duplicate.exitCode, 1) << duplicate;
  EXPECT_EQ(duplicate.err, "Error: failed to create store: store with this name already exists.\n");

  RunResult deleted = sb.Run("store", "delete", "training-data");
  ASSERT_EQ(deleted.exitCode, 0) << deleted;
  EXPECT_EQ(deleted.err, "Deleted store \"training-data\".\n");
  // Deleting is not idempotent for the user: a second attempt fails with exit code 1.
  RunResult again = sb.Run("store", "delete", "training-data");
  EXPECT_EQ(again.exitCode, 1) << again;
  EXPECT_EQ(again.err, "Error: failed to delete store: Not found.\n");

  RunResult after = sb.Run("store", "list");
  ASSERT_EQ(after.exitCode, 0) << after;
  EXPECT_THAT(after.out, Not(HasSubstr("training-data")));
}

TEST_F(StoresAndBillingWorkflow, AddACardListItAndGetADeclineTranslated) {
  StartEmulator();
  ASSERT_EQ(Login().exitCode, 0);

  // Must precede the first card, since this message appears for an account without any.
  RunResult none = sb.Run("billing", "list");
  ASSERT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out,
            "You don't have any payment methods set up.\nUse 'billing create' to add a payment method.\n");

  // Each input line answers one prompt, in order.
  RunResult added =
      sb.RunWithInput("4242424242424242\n05\n2099\n123\nAda Lovelace\nada@example.com\n", {"billing", "create"});
  ASSERT_EQ(added.exitCode, 0) << added;
  EXPECT_THAT(added.out, HasSubstr("Payment method created successfully"));
  // The typed number must not be echoed on either stream.
  EXPECT_THAT(added.out + added.err, Not(HasSubstr("4242424242424242")));

  RunResult listed = sb.Run("billing", "list");
  ASSERT_EQ(listed.exitCode, 0) << listed;
  // Just the last four digits are listed, and the month typed as "05" is shown as 5.
  EXPECT_THAT(listed.out, HasSubstr("  Ada Lovelace | ada@example.com |        4242 |         5 |     2099\n"));

  // With a card on file the command first asks whether to add another, so this input starts with
  // "y", which the first run did not need.
  RunResult declined = sb.RunWithInput("y\n4000000000000002\n05\n2099\n123\nAda Lovelace\nada@example.com\n",
                                       {"billing", "create"});
  EXPECT_EQ(declined.exitCode, 1) << declined;
  EXPECT_THAT(declined.out, HasSubstr("Do you want to add a new payment method? (y/n) "));
  EXPECT_THAT(declined.err,
              HasSubstr("Your card was declined. Please try a different payment method or contact your bank."));

  // Answering "n" is a normal way out: exit code 0 and nothing on standard error.
  RunResult kept = sb.RunWithInput("n\n", {"billing", "create"});
  EXPECT_EQ(kept.exitCode, 0) << kept;
  EXPECT_EQ(kept.err, "");
}

}  // namespace
}  // namespace nimbrel::testing
