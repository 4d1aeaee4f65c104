#include "pkg/jsonout/jsonout.h"

#include <fmt/format.h>

#include "lib/jqfilter/jqfilter.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::jsonout {

void AddFlags(cli::Command& cmd, const std::shared_ptr<Options>& opts, cli::ArgsFunc inner) {
  cmd.Flags().BoolVar(&opts->json, "json", false,
                      "Print the result as one JSON document on standard output, instead of text");
  cmd.Flags().StringVar(&opts->jq, "jq", "",
                        "Filter the JSON document with a jq expression (needs --json); strings print without "
                        "quotes, one result per line");
  cmd.Args = [opts, inner = std::move(inner)](cli::Command& c, const std::vector<std::string>& args) -> Result<> {
    opts->filter = c.Changed("jq");
    if (opts->filter && !opts->json) return Fail("--jq needs --json: it filters the JSON document");
    if (inner) return inner(c, args);
    return {};
  };
}

Outcome Print(iostreams::IOStreams& io, const Options& opts, const nlohmann::ordered_json& document) {
  // Text from servers may hold bytes that are not UTF-8: they become U+FFFD
  // rather than failing the whole document.
  std::string text = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (!opts.filter) {
    io.Out << text << '\n' << std::flush;
    return {};
  }
  auto results = jqfilter::Filter(opts.jq, text);
  // A message may carry text of the document (`error(.name)`): its controls
  // are shown escaped, like every other server text on the terminal.
  if (!results)
    return Fail(fmt::format("--jq {}: {}", cli::Quote(opts.jq), strutil::EscapeControls(results.error(), "\n")));
  io.Out << *results << std::flush;
  return {};
}

DocumentStreams::DocumentStreams(iostreams::IOStreams& io)
    : log_(io.ErrOut, io.ErrOut, io.Log().IsDebug()), io_(io) {
  io_.Logger = &log_;
}

bool Requested(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--") return false;
    if (arg == "--json" || arg.starts_with("--json=")) return true;
  }
  return false;
}

}  // namespace nimbrel::jsonout
