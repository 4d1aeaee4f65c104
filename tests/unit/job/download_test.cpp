/*
 * Checks three steps around job outputs: hiding secrets in text, turning object names into local
 * paths, and reading the XML answers of S3 and Azure Blob storage. The tests call the functions
 * directly on literal input and share no state. Refusals are compared by their full message, so
 * rewording one means changing it here too.
 */
#include "pkg/joboutputs/joboutputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/objstore/transfer.h"
#include "pkg/objstore/objstore.h"

namespace nimbrel::job {
namespace {

using objstore::LocalPath;

// Below 32 bytes nothing of a secret shows; from 32 on its first and last
// four characters, and a GUID-shaped one its dashes (the same in every GUID).
TEST(MaskAzureSecret, ShortSecretsVanishLongOnesKeepOnlyTheirEnds) {
  EXPECT_EQ(joboutputs::maskAzureSecret(""), "");
  EXPECT_EQ(joboutputs::maskAzureSecret("abcdefghijkl"), "************");
  EXPECT_EQ(joboutputs::maskAzureSecret("abcdefghijklm"), "*************");
  // 31 characters, one short of the limit, so even the ends are hidden.
  EXPECT_EQ(joboutputs::maskAzureSecret("s3cr3t~V4lue.with-dash_and.more"), std::string(31, '*'));
  EXPECT_EQ(joboutputs::maskAzureSecret("0123abcd-4567-89ef-0123-456789abcdef"), "0123****-****-****-****-********cdef");
  // 40 characters give 4 shown, 32 stars and 4 shown. The dashes are masked too, because the text
  // is not GUID-shaped.
  EXPECT_EQ(joboutputs::maskAzureSecret("Xy8Q~s3cr3t-V4lue.with-dash_and.more.40b"),
            "Xy8Q********************************.40b");
}

// Climbing above the destination is reported before a plain ".." segment. "12/../13/x" goes down
// one, back up and down again, so it gets the ".." reason; "12/../../x" climbs one level too far
// and counts as outside.
TEST(LocalPath, NamesStayInsideTheDestination) {
  const std::string outside = "its path would lead outside the destination directory dest";
  const std::string dotDot = "its name holds a \"..\" segment";
  const std::string nul = "its name holds a NUL character";
  struct Case {
    std::string name;
    std::string want;  // the path, or the reason it is refused
  };
  // The rows with a NUL give an explicit length, since building a string from a bare literal would
  // stop at the NUL and lose the rest.
  for (const Case& c : std::vector<Case>{
           {"12/out.txt", "dest/12/out.txt"},
           {"12/a/b/c.txt", "dest/12/a/b/c.txt"},
           {"12/./x", "dest/12/x"},
           {"12//x", "dest/12/x"},
           {"12/a/../b.txt", dotDot},  // never resolved: it would be another folder's file
           {"12/../13/x", dotDot},     // another job's folder
           {"12/..", dotDot},
           {"12/../../x", outside},
           {"12/../..", outside},
           {"../x", outside},
           {"/etc/passwd", outside},
           {".", outside},
           {"12/", outside},
           {"", outside},
           {std::string("12/../..\0/x", 11), nul},  // the system would see "12/../.."
           {std::string("12/ok\0.txt", 11), nul},
       }) {
    auto got = LocalPath("dest", c.name);
    // Both branches compare with the same column, so a name accepted by mistake fails against its
    // refusal text, and the other way round.
    if (got) {
      EXPECT_EQ(got->string(), c.want) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.want) << c.name;
    }
  }
}

// An unusable size becomes -1 and the object stays in the list. That covers a negative number, one
// beyond 64 bits, a trailing space and a missing element.
TEST(Listings, SizesThatAreNotWholeByteCountsReadAsUnknown) {
  auto page = objstore::ParseListObjectsV2(
      "<ListBucketResult><Contents><Key>12/a</Key><Size>7</Size></Contents>"
      "<Contents><Key>12/b</Key><Size>-5</Size></Contents>"
      "<Contents><Key>12/c</Key><Size>99999999999999999999</Size></Contents>"
      "<Contents><Key>12/d</Key><Size>3 </Size></Contents>"
      "<Contents><Key>12/e</Key></Contents></ListBucketResult>");
  ASSERT_TRUE(page) << page.error();
  std::vector<std::int64_t> sizes;
  for (const auto& o : page->objects) sizes.push_back(o.size);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{7, -1, -1, -1, -1}));

  auto blobs = objstore::ParseListBlobs(
      "<EnumerationResults><Blobs><Blob><Name>12/x</Name><Properties><Content-Length>-1000</Content-Length>"
      "</Properties></Blob></Blobs><NextMarker/></EnumerationResults>");
  ASSERT_TRUE(blobs) << blobs.error();
  ASSERT_EQ(blobs->objects.size(), 1u);
  EXPECT_EQ(blobs->objects[0].size, -1);
  // An empty marker means there is no further page.
  EXPECT_EQ(blobs->next, "");
}

TEST(Listings, UnreadableAnswersNameTheirFault) {
  EXPECT_EQ(objstore::ParseListObjectsV2("<html>oops").error(), "the answer is not XML");
  EXPECT_EQ(objstore::ParseListBlobs("<ListBucketResult/>").error(), "unexpected answer <ListBucketResult>");
  // Without a token the next page cannot be requested, so accepting this answer would pass off a
  // partial listing as complete.
  EXPECT_EQ(objstore::ParseListObjectsV2("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>").error(),
            "a truncated listing without a continuation token");
  // S3 reports its oldest region as an empty constraint and may use the old name EU for eu-west-1;
  // both must become real region names.
  EXPECT_EQ(objstore::ParseBucketLocation("<LocationConstraint/>").value(), "us-east-1");
  EXPECT_EQ(objstore::ParseBucketLocation("<LocationConstraint>EU</LocationConstraint>").value(), "eu-west-1");
}

}  // namespace
}  // namespace nimbrel::job
