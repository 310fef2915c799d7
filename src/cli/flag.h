// Flag records, their values and text forms, and the flag set of a command.
#ifndef PEMWRIGHT_CLI_FLAG_H_
#define PEMWRIGHT_CLI_FLAG_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

enum class FlagType { kString, kBool, kStringArray };

// The type name shown in help: "string", "bool" or "stringArray".
std::string_view TypeName(FlagType type);

struct Flag {
  std::string name;
  std::string shorthand;  // empty or exactly one character (one rune)
  std::string usage;
  FlagType type = FlagType::kString;
  std::string default_text;   // the text form of the value when it was defined
  std::string implied_value;  // taken when the flag is named without a value; empty: one is required
  bool changed = false;       // set the first time the command line gives the flag
  bool hidden = false;
  bool automatic = false;  // the framework's own help or version flag

  // The value, by type. A boolean may be shared by several flags.
  std::string text;
  std::shared_ptr<bool> boolean;
  std::vector<std::string> list;
};

// The text form of the flag's value: a string as it is, a boolean as "true"
// or "false", a string array as "[" + its CSV record + "]".
std::string ValueText(const Flag& flag);

// Reads "1", "t", "T", "TRUE", "true", "True" as true and "0", "f", "F",
// "FALSE", "false", "False" as false; nothing otherwise.
std::optional<bool> ParseBool(std::string_view text);

// Sets the flag from a command-line value and marks it changed. A string
// takes the text unchanged; a string array's first value replaces the
// default list and later ones append. Fails for a boolean given a text that
// ParseBool does not read, with "invalid argument %q for %q flag: %v".
base::Status SetFlagValue(Flag& flag, std::string_view value);

// A merged view over flags owned by flag sets: first definition of a name wins.
using FlagList = std::vector<Flag*>;

Flag* FindLong(const FlagList& flags, std::string_view name);
Flag* FindShort(const FlagList& flags, std::string_view shorthand);

// Reads a flag of a merged view by name and type. Fails with "no flag named
// %s" or "flag %s holds a %s, not a %s".
base::Result<std::string> GetStringFlag(const FlagList& flags, std::string_view name);
base::Result<bool> GetBoolFlag(const FlagList& flags, std::string_view name);
// The list goes through its text form and back (ReadCsvRecord), so [""]
// reads as the empty list and a carriage return before a line feed is lost.
base::Result<std::vector<std::string>> GetStringArrayFlag(const FlagList& flags, std::string_view name);

// The local or persistent flags of one command, in order of definition.
// Defining a name twice, or a shorthand that is in use or longer than one
// character, is a programming error.
class FlagSet {
 public:
  void String(std::string name, std::string shorthand, std::string default_value, std::string usage);
  void Bool(std::string name, std::string shorthand, bool default_value, std::string usage);
  void StringArray(std::string name, std::string shorthand, std::vector<std::string> default_value,
                   std::string usage);
  // A boolean flag whose value lives in `target`, which other flags may share;
  // defining it stores the default there.
  void BoolVar(std::shared_ptr<bool> target, std::string name, std::string shorthand, bool default_value,
               std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand) const;
  bool empty() const { return flags_.empty(); }
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  Flag& Add(std::unique_ptr<Flag> flag);

  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace cli

#endif  // PEMWRIGHT_CLI_FLAG_H_
