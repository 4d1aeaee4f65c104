// The state that follows a paged object listing: whatever continuations a
// server gives, the listing ends, a continuation given twice is caught the
// first time it comes back, the caps hold, and the compact name list gives
// back every name as it was added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/objstore/objstore.h"

namespace {

constexpr std::size_t kMaxPages = 40;
constexpr std::size_t kMaxKeys = 3000;

}  // namespace

// The input is a run of pages: one byte of name count, one byte of
// continuation length, then the continuation (length 0: the last page).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  nimbrel::objstore::Pagination pages({.maxPages = kMaxPages, .maxKeys = kMaxKeys});
  nimbrel::objstore::ObjectList names;
  std::vector<std::string> added;
  std::vector<std::int64_t> sizes;
  std::set<std::string> seen;
  std::size_t pageCount = 0, keyCount = 0;
  while (in.size() >= 2) {
    std::size_t keys = static_cast<unsigned char>(in[0]) * 8u;
    std::size_t len = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    if (len > in.size()) len = in.size();
    std::string next(in.substr(0, len));
    in.remove_prefix(len);

    // The model: what must happen to this page.
    ++pageCount;
    keyCount += keys;
    bool wantFail =
        keyCount > kMaxKeys || (!next.empty() && (!seen.insert(next).second || pageCount >= kMaxPages));
    auto got = pages.Add(keys, next);
    if (got.has_value() == wantFail) std::abort();
    if (!got) {
      if (got.error().empty()) std::abort();
      break;
    }
    if (pages.Pages() != pageCount || pages.Keys() != keyCount) std::abort();
    if (next.empty()) {
      if (!pages.Done() || !pages.Next().empty()) std::abort();
      if (pages.Add(0, "more")) std::abort();  // nothing follows the last page
      break;
    }
    if (pages.Done() || pages.Next() != next) std::abort();
    std::string name = next + std::to_string(keys);
    names.Add(name, static_cast<std::int64_t>(keys) - 1);
    added.push_back(std::move(name));
    sizes.push_back(static_cast<std::int64_t>(keys) - 1);
  }
  if (pageCount > kMaxPages + 1) std::abort();
  if (names.Size() != added.size()) std::abort();
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (names.Key(i) != added[i] || names.Bytes(i) != sizes[i]) std::abort();
  }
  return 0;
}
