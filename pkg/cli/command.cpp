// The command tree, argument rules and the special outcomes of actions.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "pkg/cli/cli.h"

namespace nimbrel::cli {
namespace {

// Starts the errors that carry an exit status instead of a message. The control
// character keeps them apart from any real message.

}  // namespace

// Like the other rules, a closure that can outlive this call; those with limits capture them by
// value.
ArgsFunc ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) -> Result<> { return {}; };
}

ArgsFunc NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> Result<> {
    if (!args.empty()) {
      return Fail(fmt::format("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath())));
    }
    return {};
  };
}

ArgsFunc MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Result<> {
    // The size is cast to int so that the comparison is signed; a negative `n` then accepts any
    // count instead of turning into a huge unsigned number.
    if (static_cast<int>(args.size()) < n) {
      return Fail(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return {};
  };
}

ArgsFunc ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Result<> {
    if (static_cast<int>(args.size()) != n) {
      return Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Result<> {
    if (static_cast<int>(args.size()) > n) {
      return Fail(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsFunc RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> Result<> {
    int n = static_cast<int>(args.size());
    // Both bounds are allowed counts.
    if (n < min || n > max) {
      return Fail(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n));
    }
    return {};
  };
}

Command::~Command() = default;

// Takes ownership; `sub` must not be null. The returned reference stays good as more subcommands
// are added, because the vector moves the pointers and not the commands, but it ends with this
// parent.
Command& Command::AddCommand(std::unique_ptr<Command> sub) {
  if (sub.get() == this) throw std::logic_error("a command cannot be its own subcommand");
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
  return *commands_.back();
}

std::string Command::Name() const {
  // Without a space find gives npos and substr keeps the whole string; "run <command>" gives
  // "run".
  auto end = Use.find(' ');
  return Use.substr(0, end);
}

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : commands_) out.push_back(c.get());
  // Sorts by byte value, so upper case comes before lower case; equal names keep the order they
  // were added in.
  std::ranges::stable_sort(out, {}, [](Command* c) { return c->Name(); });
  return out;
}

bool Command::IsAvailable() const {
  if (Hidden) return false;
  if (Run) return true;
  // A group counts only through its subcommands: one that is empty, or whose subcommands are all
  // unavailable, is unavailable too.
  return std::ranges::any_of(commands_, [](const auto& c) { return c->IsAvailable(); });
}

// The command's own flags win, then persistent flags from here up to the root, so the nearest
// definition hides one of the same name further up.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistentFlags_.Lookup(name)) return f;
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  Flag* f = LookupFlag(name);
  // An unknown name reads as not set, while MarkRequired throws for it.
  return f != nullptr && f->Changed;
}

// Call it after the flag is defined and, for an inherited flag, after this command has been added
// to its parent, since the search climbs through parent_.
void Command::MarkRequired(std::string_view name) {
  Flag* f = LookupFlag(name);
  if (f == nullptr) throw std::logic_error(fmt::format("flag accessed but not defined: {}", name));
  f->Required = true;
}

iostreams::IOStreams& Command::IO() {
  // Only the root's io_ is consulted, so every command in the tree shares the same streams.
  Command& root = Root();
  return root.io_ != nullptr ? *root.io_ : iostreams::System();
}

}  // namespace nimbrel::cli
