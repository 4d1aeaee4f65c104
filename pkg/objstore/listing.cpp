// Reading the listing answers of S3 and Azure Blob Storage. Elements are found
// by local name, so the namespaces that emulators use instead of the clouds'
// do not matter.
#include <pugixml.hpp>

#include <charconv>
#include <string>
#include <string_view>

#include "pkg/objstore/objstore.h"
#include "pkg/objstore/xml.h"

namespace nimbrel::objstore {
namespace internal {

bool Named(pugi::xml_node node, std::string_view name) {
  std::string_view n = node.name();
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n == name;
}

pugi::xml_node Child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && Named(c, name)) return c;
  }
  return {};
}

std::string ChildText(pugi::xml_node parent, std::string_view name) { return Child(parent, name).text().get(); }

}  // namespace internal
namespace {

// A listed size: a whole number of bytes, else unknown (-1). A negative or
// unreadable size from a server must not count against the totals.
std::int64_t readSize(const std::string& text) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

Result<pugi::xml_node> load(pugi::xml_document& doc, std::string_view body, std::string_view rootName) {
  if (!doc.load_buffer(body.data(), body.size())) return Fail("the answer is not XML");
  pugi::xml_node root = doc.document_element();
  if (!internal::Named(root, rootName)) return Fail(std::string("unexpected answer <") + root.name() + ">");
  return root;
}

}  // namespace

Result<std::string> ParseBucketLocation(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "LocationConstraint");
  if (!root) return Fail(root.error());
  std::string location = root->text().get();
  if (location.empty()) return std::string("us-east-1");
  if (location == "EU") return std::string("eu-west-1");
  return location;
}

Result<Page> ParseListObjectsV2(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListBucketResult");
  if (!root) return Fail(root.error());
  Page page;
  for (pugi::xml_node c = root->first_child(); c; c = c.next_sibling()) {
    if (!internal::Named(c, "Contents")) continue;
    Object o;
    o.key = internal::ChildText(c, "Key");
    o.size = readSize(internal::ChildText(c, "Size"));
    page.objects.push_back(std::move(o));
  }
  if (internal::ChildText(*root, "IsTruncated") == "true") {
    page.next = internal::ChildText(*root, "NextContinuationToken");
    // A truncated page without a token cannot be continued; stopping is
    // better than asking for the first page again forever.
    if (page.next.empty()) return Fail("a truncated listing without a continuation token");
  }
  return page;
}

Result<Page> ParseListBlobs(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "EnumerationResults");
  if (!root) return Fail(root.error());
  Page page;
  pugi::xml_node blobs = internal::Child(*root, "Blobs");
  for (pugi::xml_node b = blobs.first_child(); b; b = b.next_sibling()) {
    if (!internal::Named(b, "Blob")) continue;
    Object o;
    o.key = internal::ChildText(b, "Name");
    o.size = readSize(internal::ChildText(internal::Child(b, "Properties"), "Content-Length"));
    page.objects.push_back(std::move(o));
  }
  page.next = internal::ChildText(*root, "NextMarker");
  return page;
}

}  // namespace nimbrel::objstore
