// Reading the listing answers of S3 and Azure Blob Storage. Elements are found
// by local name, so the namespaces that emulators use instead of the clouds'
// do not matter.
#include <charconv>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/objstore/objstore.h"
#include "pkg/objstore/xml.h"

namespace nimbrel::objstore {
namespace internal {

// Compares what follows the last colon, case-sensitively: "s3:Key" and "Key" both match "Key". A
// null node has an empty name and so matches no real one.
bool Named(pugi::xml_node node, std::string_view name) {
  std::string_view n = node.name();
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n == name;
}

// Looks at direct children only and returns the first match, or a null node. pugixml accepts
// queries on null nodes, so lookups can be chained without checks between them.
pugi::xml_node Child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && Named(c, name)) return c;
  }
  return {};
}

std::string ChildText(pugi::xml_node parent, std::string_view name) { return Text(Child(parent, name)); }

bool Load(pugi::xml_document& doc, std::string_view body) {
  // parse_escapes is off so that Text alone decodes references. With both decoding, "&amp;lt;"
  // would become "&lt;" and then "<", changing a key that really contains "&lt;".
  return static_cast<bool>(
      doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_escapes));
}

namespace {

// U+20AC takes the three-byte branch and becomes E2 82 AC. charRef caps values at 0x10FFFF, so
// four bytes are enough.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A character reference's value ("#65", "#x41"); nullopt when it is none.
std::optional<std::uint32_t> charRef(std::string_view ref) {
  if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
  bool hex = ref[1] == 'x';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  // Eight digits fit in 32 bits in either base, so v cannot overflow.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
  // The end check refuses trailing characters: "#12a" stops at "a" and is no reference.
  if (ec != std::errc() || end != digits.data() + digits.size() || v > 0x10FFFF) return std::nullopt;
  return v;
}

}  // namespace

// Decodes the node's text in one pass from left to right and never rescans its output, so
// "a&amp;lt;b" gives "a&lt;b".
std::string Text(pugi::xml_node node) {
  std::string_view raw = node.text().get();
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp);
    std::size_t semi = raw.find(';');
    // Without a semicolon ref is empty and matches nothing, so the removal by semi + 1 below is
    // reached only with a real position.
    std::string_view ref = semi == std::string_view::npos ? std::string_view() : raw.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (ref == name) {
        out += c;
        done = true;
      }
    }
    if (!done) {
      if (auto cp = charRef(ref)) {
        appendUTF8(out, *cp);
        done = true;
      }
    }
    if (!done) {
      // Not a reference: the '&' is text.
      out += '&';
      // Only the "&" is consumed, so a reference further on is still found: in "&x &lt;" the first
      // try reads "x &lt", fails, and the result is "&x <".
      raw.remove_prefix(1);
      continue;
    }
    raw.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace internal
namespace {

// A listed size: a whole number of bytes, else unknown (-1). A negative or
// unreadable size from a server must not count against the totals.
std::int64_t readSize(const std::string& text) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "12" gives 12, while "", "12x", "-5" and a number too large for 64 bits all give -1.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

// The returned root is a handle into doc, so the caller owns doc and must keep it alive while
// using the node.
Result<pugi::xml_node> load(pugi::xml_document& doc, std::string_view body, std::string_view rootName) {
  if (!internal::Load(doc, body)) return Fail("the answer is not XML");
  pugi::xml_node root = doc.document_element();
  if (!internal::Named(root, rootName)) return Fail(std::string("unexpected answer <") + root.name() + ">");
  return root;
}

}  // namespace

Result<std::string> ParseBucketLocation(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "LocationConstraint");
  if (!root) return Fail(root.error());
  std::string location = internal::Text(*root);
  // S3 answers with an empty constraint for us-east-1 and may give the old name "EU" for
  // eu-west-1; both are turned into region names.
  if (location.empty()) return std::string("us-east-1");
  if (location == "EU") return std::string("eu-west-1");
  return location;
}

Result<Page> ParseListObjectsV2(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListBucketResult");
  if (!root) return Fail(root.error());
  Page page;
  // Only direct "Contents" children become objects; other elements are skipped, and a listing with
  // none gives an empty page.
  for (pugi::xml_node c = root->first_child(); c; c = c.next_sibling()) {
    if (!internal::Named(c, "Contents")) continue;
    Object o;
    o.key = internal::ChildText(c, "Key");
    o.size = readSize(internal::ChildText(c, "Size"));
    page.objects.push_back(std::move(o));
  }
  // In any other case next stays empty, which marks the last page.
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
  // If "Blobs" is missing this is a null node and the loop below does not run.
  pugi::xml_node blobs = internal::Child(*root, "Blobs");
  for (pugi::xml_node b = blobs.first_child(); b; b = b.next_sibling()) {
    if (!internal::Named(b, "Blob")) continue;
    Object o;
    o.key = internal::ChildText(b, "Name");
    // The size sits one level down, in "Properties"; if either element is missing the text is
    // empty and the size becomes -1.
    o.size = readSize(internal::ChildText(internal::Child(b, "Properties"), "Content-Length"));
    page.objects.push_back(std::move(o));
  }
  // There is no truncation flag to check here: a missing or empty NextMarker leaves next empty,
  // and that ends the listing.
  page.next = internal::ChildText(*root, "NextMarker");
  return page;
}

}  // namespace nimbrel::objstore
