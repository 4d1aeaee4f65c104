#pragma once
// Typed command-line flags in the POSIX/GNU style: `--name value`, `--name=value`,
// one-letter shorthands `-n value`, `-n=value`, `-nvalue`, grouped booleans `-abc`.
// Included by cli.h; command authors use FlagSet through Command::Flags() and
// Command::PersistentFlags().

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace nimbrel::cli {

/// The storage behind one flag: parses text into the bound variable.
class Value {
 public:
  virtual ~Value() = default;
  /// Parses one occurrence's text. The message is the bare reason ("expected
  /// an integer"); the parser wraps it with the flag and the input.
  virtual Result<> Set(std::string_view text) = 0;
  /// Current value as text, as help shows defaults.
  virtual std::string String() const = 0;
  /// Type name shown in help: "string", "int", "float", "bool", "strings".
  virtual std::string_view Type() const = 0;
};

/// One declared flag. Returned by FlagSet::Lookup for fine-tuning
/// (e.g. `flags.Lookup("store")->Hidden = true`).
struct Flag {
  std::string Name;      ///< long name without dashes
  char Shorthand = 0;    ///< one-letter form, 0 for none
  std::string Usage;     ///< help text; a `word` in backquotes names the value in help
  std::string DefValue;  ///< default as text (for help)
  /// Value the flag takes when given bare (`--flag` with nothing attached).
  /// Non-empty means a value can only be attached with "=" (`--flag=value`).
  /// Booleans have "true" here.
  std::string NoOptDefVal;
  bool Hidden = false;    ///< left out of help and completion
  bool Required = false;  ///< parsing fails unless set on the command line
  bool Changed = false;   ///< set on the command line in this run
  std::unique_ptr<Value> Val;
};

/// A set of flags. Declaration helpers bind to the caller's variable (`...Var`)
/// or to storage owned by the flag (the returned reference stays valid as long
/// as the command lives). Declaring a name or shorthand twice is a programming
/// error and throws std::logic_error.
class FlagSet {
 public:
  std::string& String(std::string name, std::string def, std::string usage);
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void StringVarP(std::string* target, std::string name, char shorthand, std::string def, std::string usage);

  bool& Bool(std::string name, bool def, std::string usage);
  bool& BoolP(std::string name, char shorthand, bool def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void BoolVarP(bool* target, std::string name, char shorthand, bool def, std::string usage);

  int& Int(std::string name, int def, std::string usage);
  void IntVar(int* target, std::string name, int def, std::string usage);
  void IntVarP(int* target, std::string name, char shorthand, int def, std::string usage);

  void Float64Var(double* target, std::string name, double def, std::string usage);

  /// Repeatable list: each occurrence is read as one CSV record and appended
  /// (`--store a,b --store "c,d",e` gives a, b, c,d, e). The first occurrence
  /// replaces the default.
  std::vector<std::string>& StringSlice(std::string name, std::vector<std::string> def, std::string usage);
  void StringSliceVar(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                      std::string usage);

  /// Adds a flag with a custom Value; the building block of the helpers above.
  Flag& Var(std::unique_ptr<Value> value, std::string name, char shorthand, std::string usage);

  /// The flag of that long name, or nullptr.
  Flag* Lookup(std::string_view name) const;
  /// The flag of that shorthand, or nullptr.
  Flag* LookupShorthand(char shorthand) const;
  /// True when the flag was given on the command line. False for unknown names.
  bool Changed(std::string_view name) const;

  /// Current values by name. Asking for an undeclared flag or with the wrong
  /// type is a programming error and throws std::logic_error.
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  int GetInt(std::string_view name) const;
  double GetFloat64(std::string_view name) const;
  std::vector<std::string> GetStringSlice(std::string_view name) const;

  /// Sets a flag as the command line would (marks it changed).
  Result<> Set(std::string_view name, std::string_view value);

  /// Makes the flag's bare form take this value (`--flag` alone); throws for
  /// an unknown name.
  void SetNoOptDefVal(std::string_view name, std::string value);
  /// Marks a flag as required; throws for an unknown name.
  void MarkRequired(std::string_view name);
  /// Leaves a flag out of help and completion; throws for an unknown name.
  void MarkHidden(std::string_view name);

  /// Flags sorted by name.
  std::vector<Flag*> Sorted() const;
  bool Empty() const { return byName_.empty(); }
  bool HasVisible() const;

  /// Adds every flag of another set that this one lacks (by name), sharing it:
  /// how a command sees the persistent flags of the commands above it.
  void Merge(const FlagSet& other);
  /// The same, leaving out the names present in `exclude`.
  void Merge(const FlagSet& other, const FlagSet& exclude);

  /// Help lines for the visible flags, aligned in two columns, one per line.
  std::string Usages() const;

 private:
  Flag& add(std::shared_ptr<Flag> flag);
  Flag& mustLookup(std::string_view name) const;

  std::map<std::string, std::shared_ptr<Flag>, std::less<>> byName_;
  std::map<char, std::shared_ptr<Flag>> byShorthand_;
};

/// Reads one CSV record (commas, double quotes with "" for a quote inside).
/// Empty text gives no fields.
Result<std::vector<std::string>> ReadCSVRecord(std::string_view text);

}  // namespace nimbrel::cli
