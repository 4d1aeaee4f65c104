// Following a listing: a continuation given twice is a circle, the caps end
// an endless one, and names keep their bytes (a NUL written as a character
// reference included) in the compact list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/objstore/objstore.h"

namespace nimbrel::objstore {
namespace {

using ::testing::HasSubstr;

// Add takes the number of objects on a page and the continuation that page gave; Next is what to
// ask with, empty before the first page. The repeat need not be of the latest value: "a" is
// refused although "b" came in between, so all earlier ones are remembered.
TEST(Pagination, AContinuationGivenTwiceIsACircle) {
  Pagination p;
  EXPECT_EQ(p.Next(), "");
  ASSERT_TRUE(p.Add(3, "a"));
  ASSERT_TRUE(p.Add(3, "b"));
  EXPECT_EQ(p.Next(), "b");
  auto again = p.Add(3, "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the listing goes round in a circle: page 3 continues with \"a\", given before");

  Pagination same;
  ASSERT_TRUE(same.Add(1, "tok"));
  // A page that points at itself is the shortest circle.
  EXPECT_FALSE(same.Add(1, "tok"));

  // A long or hostile continuation is named short and escaped.
  Pagination hostile;
  std::string token = "\x1b[2J" + std::string(1000, 't');
  ASSERT_TRUE(hostile.Add(0, token));
  auto err = hostile.Add(0, token);
  ASSERT_FALSE(err);
  // The escape byte must appear as the four characters \x1b, so that printing the message can't
  // send a control sequence to the terminal.
  EXPECT_THAT(err.error(), HasSubstr("\"\\x1b[2J"));
  EXPECT_LT(err.error().size(), 400u);
}

TEST(Pagination, TheCapsEndAListingOfEverNewPages) {
  Pagination pages({.maxPages = 5, .maxKeys = 1000});
  Result<> last;
  int asked = 0;
  // The result is stored inside the condition, so the refusal that ends the loop is still in last
  // afterwards. The bound of 100 ends the loop should no cap apply, and ASSERT_FALSE then fails
  // instead of the test hanging.
  while (!pages.Done() && (last = pages.Add(1, "t" + std::to_string(asked))) && ++asked < 100) {
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "the listing goes on past 5 pages, the most one download follows");
  EXPECT_EQ(pages.Pages(), 5u);

  Pagination keys({.maxPages = 100, .maxKeys = 10});
  ASSERT_TRUE(keys.Add(6, "x"));
  // Objects are summed over pages: 6 and 6 make 12, past the cap of 10, though neither page
  // exceeds it alone.
  auto over = keys.Add(6, "y");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the listing names more than 10 objects, the most one download takes");

  Pagination done;
  // An empty continuation marks the last page; after it, even a new one is refused.
  ASSERT_TRUE(done.Add(2, ""));
  EXPECT_TRUE(done.Done());
  EXPECT_FALSE(done.Add(0, "more"));
}

TEST(ObjectList, NamesAndSizesComeBackAsAdded) {
  ObjectList list;
  // The explicit length keeps the NUL and the y after it; built from the literal alone, the name
  // would end at "x". The empty and the very long name cover both extremes.
  std::vector<std::string> names = {"12/a", "", std::string("x\0y", 3), std::string(5000, 'k')};
  // Sizes run from -1 to 2, so a negative one must come back unchanged too.
  for (std::size_t i = 0; i < names.size(); ++i) list.Add(names[i], static_cast<std::int64_t>(i) - 1);
  ASSERT_EQ(list.Size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(list.Key(i), names[i]);
    EXPECT_EQ(list.Bytes(i), static_cast<std::int64_t>(i) - 1);
  }
}

TEST(Listings, ReferencesAreDecodedAndANulIsKept) {
  auto page = ParseListObjectsV2(
      "<ListBucketResult><Contents><Key>12/a&#0;b</Key><Size>1</Size></Contents>"
      "<Contents><Key>12/&lt;x&gt;&amp;&#x41;&#66;&apos;&quot;&#xe9;&bogus;</Key></Contents>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>t&amp;1</NextContinuationToken></"
      "ListBucketResult>");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, std::string("12/a\0b", 6));
  // Decimal, hexadecimal and named references are all decoded, with &#xe9; becoming the two UTF-8
  // bytes c3 a9. An unknown name such as &bogus; stays as written, and the missing Size does not
  // drop the object.
  EXPECT_EQ(page->objects[1].key, "12/<x>&AB'\"\xc3\xa9&bogus;");
  EXPECT_EQ(page->next, "t&1");

  auto blobs = ParseListBlobs(
      "<EnumerationResults><Blobs><Blob><Name>&#x0;</Name></Blob></Blobs>"
      "<NextMarker>m&#47;2</NextMarker></EnumerationResults>");
  ASSERT_TRUE(blobs) << blobs.error();
  EXPECT_EQ(blobs->objects[0].key, std::string(1, '\0'));
  EXPECT_EQ(blobs->next, "m/2");
}

}  // namespace
}  // namespace nimbrel::objstore
