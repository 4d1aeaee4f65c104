// Object storage listings (S3 and Azure XML answers) and the local path each
// listed name lands on: whatever a server lists, no name may lead outside the
// download's destination, and no size may count as negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/objstore/transfer.h"
#include "pkg/objstore/objstore.h"

namespace {

const std::filesystem::path kDestination = "/dest/out";

void checkLanding(std::string_view name) {
  auto local = nimbrel::objstore::LocalPath(kDestination, name);
  if (!local) {
    if (local.error().empty()) std::abort();
    return;
  }
  const std::string& text = local->native();
  if (text.find('\0') != std::string::npos) std::abort();
  std::filesystem::path rel = local->lexically_normal().lexically_relative(kDestination);
  if (rel.empty() || rel == "." || *rel.begin() == "..") std::abort();
}

void checkPage(const nimbrel::Result<nimbrel::objstore::Page>& page) {
  if (!page) return;
  for (const auto& o : page->objects) {
    if (o.size < -1) std::abort();
    checkLanding(o.key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPage(nimbrel::objstore::ParseListObjectsV2(text));
  checkPage(nimbrel::objstore::ParseListBlobs(text));
  if (auto region = nimbrel::objstore::ParseBucketLocation(text); region && region->empty()) std::abort();
  checkLanding(text);
  return 0;
}
