// Following a paged listing without letting a server make it endless, and
// keeping what it names compactly.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "pkg/objstore/objstore.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::objstore {

void ObjectList::Add(std::string_view key, std::int64_t size) {
  names_.append(key);
  ends_.push_back(names_.size());
  sizes_.push_back(size);
}

std::string_view ObjectList::Key(std::size_t i) const {
  std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(names_).substr(begin, ends_[i] - begin);
}

Result<> Pagination::Add(std::size_t keys, std::string_view next) {
  if (done_) return Fail("the listing has already ended");
  ++pages_;
  keys_ += keys;
  if (keys_ > limits_.maxKeys)
    return Fail(
        fmt::format("the listing names more than {} objects, the most one download takes", limits_.maxKeys));
  if (next.empty()) {
    done_ = true;
    next_.clear();
    return {};
  }
  // A continuation given before would start the same pages again, and again.
  // Digests stand for the continuations (a service's may be long); a false
  // match needs billions of pages.
  if (!seen_.insert(std::hash<std::string_view>{}(next)).second) {
    return Fail(fmt::format("the listing goes round in a circle: page {} continues with \"{}\", given before",
                            pages_, strutil::EscapeControls(strutil::Abbreviate(next, 200))));
  }
  if (pages_ >= limits_.maxPages)
    return Fail(
        fmt::format("the listing goes on past {} pages, the most one download follows", limits_.maxPages));
  next_.assign(next);
  return {};
}

}  // namespace nimbrel::objstore
