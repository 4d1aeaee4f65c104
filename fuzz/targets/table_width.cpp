// Tables of server data: widths, wrapping and escaping. The first byte picks
// the look and the wrap width; cells are separated by 0x1f, rows by 0x1e, the
// first row is the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/table/table.h"

namespace tbl = nimbrel::table;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tbl::Options options;
  options.style = (data[0] & 1) ? tbl::Style::Plain : tbl::Style::Bordered;
  options.wrap = (data[0] & 2) != 0;
  options.wrapWidth = static_cast<std::size_t>(data[0] >> 2) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  for (char c : rest) {
    if (c == '\x1f' || c == '\x1e') {
      rows.back().push_back(std::move(cell));
      cell.clear();
      if (c == '\x1e') rows.emplace_back();
    } else {
      cell.push_back(c);
    }
  }
  rows.back().push_back(std::move(cell));

  tbl::Writer w(options);
  w.SetHeader(rows.front());
  for (std::size_t i = 1; i < rows.size(); ++i) w.Append(rows[i]);
  std::string out = w.String();
  // Nothing from the cells reaches the terminal as a control character.
  for (char c : out) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u == 0x7f) std::abort();
  }
  (void)tbl::WrapWords(rest, options.wrapWidth);
  (void)tbl::LooksNumeric(rest);
  (void)tbl::FormatHeader(rest);
  return 0;
}
