// Secrets of `store create` and `store update` kept off the command line, and
// kept out of what the commands print.

#include <fmt/format.h>

#include "cmd/store/store.h"
#include "lib/strutil/hide.h"
#include "lib/strutil/strutil.h"
#include "pkg/tui/terminal.h"

namespace nimbrel::store {

Result<> ReadSecretsFromInput(iostreams::IOStreams& io, Options& opts) {
  struct Secret {
    std::string* value;
    std::string_view flag;
    std::string_view prompt;
  };
  for (const Secret& s :
       {Secret{&opts.awsSecretAccessKey, "--aws-secret-access-key", "AWS Secret Access Key: "},
        Secret{&opts.azureClientSecret, "--azure-client-secret", "Azure Client Secret: "}}) {
    if (*s.value != kFromInput) continue;
    // On a terminal the prompt is shown and the answer is not; from a pipe
    // the line is read as it is, with no prompt mixed into the output.
    auto line = tui::ReadHiddenLine(io, io.InTTY ? s.prompt : std::string_view());
    if (io.InTTY) io.Out << "\n" << std::flush;  // the Enter the user typed was not echoed
    if (!line)
      return Fail(
          fmt::format("could not read the value of {} from standard input: {}", s.flag, line.error()));
    if (line->empty()) return Fail(fmt::format("the value of {} read from standard input is empty", s.flag));
    *s.value = std::move(*line);
  }
  return {};
}

std::string HideGivenSecrets(std::string_view text, const Options& opts) {
  return strutil::HideSecrets(text, {opts.awsSecretAccessKey, opts.azureClientSecret});
}

}  // namespace nimbrel::store
