/*
 * Keeps the version text inside the value of the --version flag itself, so no separate state is
 * needed. AddVersionFlag stores it there, parsing only switches the value on or off, and
 * RequestedVersion finds the flag again and reads the text back.
 */
#include "pkg/cli/version.h"

namespace nimbrel::cli {
namespace {

// A boolean flag that carries the version text it prints.
class VersionValue : public Value {
 public:
  explicit VersionValue(std::string text) : text_(std::move(text)) {}
  Result<> Set(std::string_view text) override {
    if (text == "true") {
      set_ = true;
    } else if (text == "false") {
      set_ = false;
    } else {
      return Fail("expected true or false");
    }
    return {};
  }
  std::string String() const override { return set_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
  bool IsSet() const { return set_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

}  // namespace

void AddVersionFlag(Command& root, std::string text) {
  Flag& f = root.Flags().Var(std::make_unique<VersionValue>(std::move(text)), "version", 0,
                             "version for " + root.Name());
  f.DefValue = "false";
  // Lets a bare `--version` count as `--version=true`.
  f.NoOptDefVal = "true";
}

std::string RequestedVersion(const FlagSet& flags) {
  Flag* f = flags.Lookup("version");
  if (f == nullptr || !f->Changed) return "";
  // Another kind of flag that happens to be called `version` fails the cast and gives empty text.
  const auto* v = dynamic_cast<const VersionValue*>(f->Val.get());
  return v != nullptr && v->IsSet() ? v->Text() : "";
}

}  // namespace nimbrel::cli
