/*
 * Holds command-line flags and the typed storage behind them, turns text into values and lays out
 * the help lines. A declaration wraps the caller's variable, or storage of its own, in a Value;
 * Var() makes a Flag from it and add() indexes that by name and shorthand. The indexes hold shared
 * pointers, so after a Merge() several sets refer to one Flag, and a value set through one is seen
 * through the others. Bad text comes back as a failed Result with the bare reason, while misuse by
 * the program, such as a repeated name or a wrong type, throws std::logic_error.
 */
#include "pkg/cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace nimbrel::cli {
namespace {

// Storage either owned by the flag or borrowed from the command author.
template <class T>
class Bound {
 public:
  // The default is written at once, so a caller's variable loses whatever it held before. That
  // variable has to outlive the flag; without one, the value sits on the heap and its address
  // stays fixed for as long as the flag exists.
  Bound(T* target, T def) : owned_(target == nullptr ? std::make_unique<T>() : nullptr) {
    ptr_ = target != nullptr ? target : owned_.get();
    *ptr_ = std::move(def);
  }
  T& get() const { return *ptr_; }

 private:
  std::unique_ptr<T> owned_;
  T* ptr_;
};

class StringValue final : public Value {
 public:
  StringValue(std::string* target, std::string def) : v_(target, std::move(def)) {}
  Result<> Set(std::string_view text) override {
    v_.get() = std::string(text);
    return {};
  }
  std::string String() const override { return v_.get(); }
  std::string_view Type() const override { return "string"; }
  std::string& ref() const { return v_.get(); }

 private:
  Bound<std::string> v_;
};

class BoolValue final : public Value {
 public:
  BoolValue(bool* target, bool def) : v_(target, def) {}
  Result<> Set(std::string_view text) override {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    // The match is exact: `TRUE` and `True` pass, `tRUE` does not.
    if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
      v_.get() = true;
    } else if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
      v_.get() = false;
    } else {
      return Fail("expected true or false");
    }
    return {};
  }
  // Whatever spelling was given, the text is `true` or `false`; the help check in the executor and
  // isZeroDefault() compare against these words.
  std::string String() const override { return v_.get() ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
  bool& ref() const { return v_.get(); }

 private:
  Bound<bool> v_;
};

class IntValue final : public Value {
 public:
  IntValue(int* target, int def) : v_(target, def) {}
  Result<> Set(std::string_view text) override {
    std::string_view digits = text;
    // from_chars reads a minus sign but not a plus, so the plus is dropped here. The next test
    // then refuses `+` alone and `+-5`, which would otherwise be read as -5.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || (digits.size() < text.size() && digits.front() == '-')) {
      return Fail("expected an integer");
    }
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return Fail("value out of range");
    // Parsing must use up the whole text: `12abc` stops at `a` and `0x10` at `x`. The bound
    // variable is written after this, so a bad value leaves the old one in place.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Fail("expected an integer");
    }
    v_.get() = value;
    return {};
  }
  std::string String() const override { return std::to_string(v_.get()); }
  std::string_view Type() const override { return "int"; }
  int& ref() const { return v_.get(); }

 private:
  Bound<int> v_;
};

std::string formatFloat(double v) {
  std::string s = fmt::format("{}", v);
  // Makes a whole number print as `2` whether or not fmt adds `.0`; isZeroDefault() depends on
  // zero being exactly `0`.
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

class FloatValue final : public Value {
 public:
  FloatValue(double* target, double def) : v_(target, def) {}
  Result<> Set(std::string_view text) override {
    std::string s(text);
    // strtod skips leading blanks by itself, so they are refused here; the end check below catches
    // trailing ones.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) {
      return Fail("expected a number");
    }
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(s.c_str(), &end);
    // `inf` and `nan` parse but are not finite and count as no number, while `1e999` overflows,
    // sets ERANGE and is reported as out of range.
    if (end != s.c_str() + s.size() || !std::isfinite(value)) {
      if (errno == ERANGE) return Fail("value out of range");
      return Fail("expected a number");
    }
    // A number so small that it became 0 is accepted as 0; a nonzero result with ERANGE is
    // refused.
    if (errno == ERANGE && value != 0) return Fail("value out of range");
    v_.get() = value;
    return {};
  }
  std::string String() const override { return formatFloat(v_.get()); }
  std::string_view Type() const override { return "float"; }
  double& ref() const { return v_.get(); }

 private:
  Bound<double> v_;
};

std::string writeCSV(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    // The fields `a` and `c,d` give `a,"c,d"`. A quote inside a field is doubled, which
    // ReadCSVRecord() turns back into one.
    bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                 (!f.empty() && (f.front() == ' ' || f.front() == '\t'));
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

class StringSliceValue final : public Value {
 public:
  StringSliceValue(std::vector<std::string>* target, std::vector<std::string> def)
      : v_(target, std::move(def)) {}
  Result<> Set(std::string_view text) override {
    auto fields = ReadCSVRecord(text);
    if (!fields) return Fail(fields.error());
    // The text is parsed before the default is dropped, so a malformed first occurrence leaves the
    // default in place. An empty one has no fields yet still clears it, which gives an empty list.
    if (!seen_) v_.get().clear();
    seen_ = true;
    v_.get().insert(v_.get().end(), fields->begin(), fields->end());
    return {};
  }
  std::string String() const override { return "[" + writeCSV(v_.get()) + "]"; }
  std::string_view Type() const override { return "strings"; }
  std::vector<std::string>& ref() const { return v_.get(); }

 private:
  Bound<std::vector<std::string>> v_;
  bool seen_ = false;
};

// Tells whether help can leave the default out. It compares text, so the cases must match what
// each String() writes, such as `[]` for an empty list; the last line serves custom types.
bool isZeroDefault(const Flag& f) {
  std::string_view t = f.Val->Type();
  if (t == "bool") return f.DefValue == "false";
  if (t == "string") return f.DefValue.empty();
  if (t == "int" || t == "float") return f.DefValue == "0";
  if (t == "strings") return f.DefValue == "[]";
  return f.DefValue.empty() || f.DefValue == "0" || f.DefValue == "false";
}

// The value's name in help: a `word` in backquotes in the usage text, else the
// type name (nothing for booleans).
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  std::string usage = f.Usage;
  auto open = usage.find('`');
  // A lone backquote has no partner and stays in the text. With a pair around the word file, the
  // name is `file` and the usage keeps the word without its quotes.
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, usage};
    }
  }
  std::string_view t = f.Val->Type();
  return {t == "bool" ? "" : std::string(t), usage};
}

template <class V>
V& typed(Flag& f, std::string_view want) {
  // The cast decides, not the type name: a custom Value whose Type() says `string` is still
  // refused here. `want` serves the message.
  auto* v = dynamic_cast<V*>(f.Val.get());
  if (v == nullptr) {
    throw std::logic_error(fmt::format("flag --{} is of type {}, not {}", f.Name, f.Val->Type(), want));
  }
  return *v;
}

}  // namespace

Result<std::vector<std::string>> ReadCSVRecord(std::string_view text) {
  std::vector<std::string> fields;
  // Empty text is no field at all, whereas a lone comma gives two empty fields.
  if (text.empty()) return fields;
  std::size_t i = 0;
  std::size_t col = 1;
  while (true) {
    std::string field;
    // A quote opens a quoted field only as its first character; inside, commas and line breaks are
    // plain text. `a,"c,d",e` gives `a`, `c,d` and `e`.
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field.push_back(text[i++]);
      }
      // Columns count from 1. In `"a"b` the closing quote is at index 2, i then stands on `b` at
      // 3, and the error names column 4.
      col = i + 1;
      bool atEnd = i >= text.size() || text[i] == ',' || text[i] == '\n' || text[i] == '\r';
      if (!closed || !atEnd) {
        return Fail(fmt::format("parse error on column {}: extraneous or missing \" in quoted field", col));
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        if (text[i] == '"') {
          return Fail(fmt::format("parse error on column {}: bare \" in non-quoted field", i + 1));
        }
        field.push_back(text[i++]);
      }
    }
    fields.push_back(std::move(field));
    if (i < text.size() && text[i] == ',') {
      // After a trailing comma the loop runs once more with nothing left and adds an empty field,
      // so `a,` gives `a` and an empty string.
      ++i;
      continue;
    }
    break;  // end of text or of the first line: one record only
  }
  return fields;
}

Flag& FlagSet::add(std::shared_ptr<Flag> flag) {
  // All checks come before the first insert, so a throw leaves the set as it was.
  if (flag->Name.empty()) throw std::logic_error("flag without a name");
  if (byName_.contains(flag->Name)) {
    throw std::logic_error(fmt::format("flag redefined: {}", flag->Name));
  }
  if (flag->Shorthand != 0 && byShorthand_.contains(flag->Shorthand)) {
    throw std::logic_error(fmt::format("unable to redefine '{}' shorthand (used by --{})", flag->Shorthand,
                                       byShorthand_[flag->Shorthand]->Name));
  }
  if (flag->Shorthand != 0) byShorthand_[flag->Shorthand] = flag;
  Flag& ref = *flag;
  byName_.emplace(flag->Name, std::move(flag));
  return ref;
}

Flag& FlagSet::Var(std::unique_ptr<Value> value, std::string name, char shorthand, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->Name = std::move(name);
  f->Shorthand = shorthand;
  f->Usage = std::move(usage);
  // Read before `value` is moved away and before any parsing, so help keeps showing the declared
  // default after the flag is set.
  f->DefValue = value->String();
  if (value->Type() == "bool") f->NoOptDefVal = "true";
  f->Val = std::move(value);
  return add(std::move(f));
}

void FlagSet::Merge(const FlagSet& other) { Merge(other, FlagSet{}); }

void FlagSet::Merge(const FlagSet& other, const FlagSet& exclude) {
  for (const auto& [name, flag] : other.byName_) {
    if (byName_.contains(name) || exclude.byName_.contains(name)) continue;
    byName_.emplace(name, flag);
    // Names and shorthands are settled apart: if -n already means --name, an inherited --namespace
    // with -n still comes in, but answers to its long form alone.
    if (flag->Shorthand != 0 && !byShorthand_.contains(flag->Shorthand)) {
      byShorthand_[flag->Shorthand] = flag;
    }
  }
}

std::string& FlagSet::String(std::string name, std::string def, std::string usage) {
  // A null target makes the value own its storage. The returned reference points there and is
  // valid while some set still holds the flag.
  Flag& f = Var(std::make_unique<StringValue>(nullptr, std::move(def)), std::move(name), 0, std::move(usage));
  return typed<StringValue>(f, "string").ref();
}
void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  StringVarP(target, std::move(name), 0, std::move(def), std::move(usage));
}
void FlagSet::StringVarP(std::string* target, std::string name, char shorthand, std::string def,
                         std::string usage) {
  Var(std::make_unique<StringValue>(target, std::move(def)), std::move(name), shorthand, std::move(usage));
}

bool& FlagSet::Bool(std::string name, bool def, std::string usage) {
  return BoolP(std::move(name), 0, def, std::move(usage));
}
bool& FlagSet::BoolP(std::string name, char shorthand, bool def, std::string usage) {
  Flag& f = Var(std::make_unique<BoolValue>(nullptr, def), std::move(name), shorthand, std::move(usage));
  return typed<BoolValue>(f, "bool").ref();
}
void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  BoolVarP(target, std::move(name), 0, def, std::move(usage));
}
void FlagSet::BoolVarP(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  Var(std::make_unique<BoolValue>(target, def), std::move(name), shorthand, std::move(usage));
}

int& FlagSet::Int(std::string name, int def, std::string usage) {
  Flag& f = Var(std::make_unique<IntValue>(nullptr, def), std::move(name), 0, std::move(usage));
  return typed<IntValue>(f, "int").ref();
}
void FlagSet::IntVar(int* target, std::string name, int def, std::string usage) {
  IntVarP(target, std::move(name), 0, def, std::move(usage));
}
void FlagSet::IntVarP(int* target, std::string name, char shorthand, int def, std::string usage) {
  Var(std::make_unique<IntValue>(target, def), std::move(name), shorthand, std::move(usage));
}

void FlagSet::Float64Var(double* target, std::string name, double def, std::string usage) {
  Var(std::make_unique<FloatValue>(target, def), std::move(name), 0, std::move(usage));
}

std::vector<std::string>& FlagSet::StringSlice(std::string name, std::vector<std::string> def,
                                               std::string usage) {
  Flag& f = Var(std::make_unique<StringSliceValue>(nullptr, std::move(def)), std::move(name), 0, std::move(usage));
  return typed<StringSliceValue>(f, "strings").ref();
}
void FlagSet::StringSliceVar(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                             std::string usage) {
  Var(std::make_unique<StringSliceValue>(target, std::move(def)), std::move(name), 0, std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.get();
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  auto it = byShorthand_.find(shorthand);
  return it == byShorthand_.end() ? nullptr : it->second.get();
}

Flag& FlagSet::mustLookup(std::string_view name) const {
  Flag* f = Lookup(name);
  if (f == nullptr) throw std::logic_error(fmt::format("flag accessed but not defined: {}", name));
  return *f;
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f != nullptr && f->Changed;
}

std::string FlagSet::GetString(std::string_view name) const {
  return typed<StringValue>(mustLookup(name), "string").ref();
}
bool FlagSet::GetBool(std::string_view name) const {
  return typed<BoolValue>(mustLookup(name), "bool").ref();
}
int FlagSet::GetInt(std::string_view name) const { return typed<IntValue>(mustLookup(name), "int").ref(); }
double FlagSet::GetFloat64(std::string_view name) const {
  return typed<FloatValue>(mustLookup(name), "float").ref();
}
std::vector<std::string> FlagSet::GetStringSlice(std::string_view name) const {
  return typed<StringSliceValue>(mustLookup(name), "strings").ref();
}

Result<> FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Fail(fmt::format("no such flag -{}", name));
  // Fails with the bare reason, without the flag's name that setFlag() adds in the executor. On
  // success the flag also counts as given for the required check.
  if (auto r = f->Val->Set(value); !r) return r;
  f->Changed = true;
  return {};
}

void FlagSet::SetNoOptDefVal(std::string_view name, std::string value) {
  // An empty value takes the bare form away again, so the flag needs a value from then on,
  // booleans included.
  mustLookup(name).NoOptDefVal = std::move(value);
}
void FlagSet::MarkRequired(std::string_view name) { mustLookup(name).Required = true; }
void FlagSet::MarkHidden(std::string_view name) { mustLookup(name).Hidden = true; }

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  out.reserve(byName_.size());
  for (const auto& [name, f] : byName_) out.push_back(f.get());  // std::map keeps names sorted
  return out;
}

bool FlagSet::HasVisible() const {
  return std::ranges::any_of(byName_, [](const auto& e) { return !e.second->Hidden; });
}

std::string FlagSet::Usages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  // The second column can't be placed until the longest left part is known, so lines are collected
  // first and padded afterwards.
  std::size_t width = 0;
  for (Flag* f : Sorted()) {
    if (f->Hidden) continue;
    // Without a shorthand, six blanks stand in for `  -n, `, which keeps the long names in one
    // column.
    std::string left = f->Shorthand != 0 ? fmt::format("  -{}, --{}", f->Shorthand, f->Name)
                                         : fmt::format("      --{}", f->Name);
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) left += " " + varname;
    if (!f->NoOptDefVal.empty()) {
      std::string_view t = f->Val->Type();
      // A bare value of `auto` on a string flag shows as `[="auto"]`; the usual `true` of a
      // boolean is left out.
      if (t == "string") {
        left += fmt::format("[=\"{}\"]", f->NoOptDefVal);
      } else if (t != "bool" || f->NoOptDefVal != "true") {
        left += fmt::format("[={}]", f->NoOptDefVal);
      }
    }
    if (!isZeroDefault(*f)) {
      usage += f->Val->Type() == "string" ? fmt::format(" (default \"{}\")", f->DefValue)
                                          : fmt::format(" (default {})", f->DefValue);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    out += left;
    // The longest left part gets 3 blanks; one of 14 bytes beside a width of 20 gets 9.
    out.append(width - left.size() + 3, ' ');
    out += usage;
    out.push_back('\n');
  }
  return out;
}

}  // namespace nimbrel::cli
