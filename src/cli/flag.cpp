/*
 * Creates flags, changes their values and reads them back by name. Each definition goes through
 * Add, which takes ownership, and then stores the value and records its text form as the default.
 * Command-line values enter through SetFlagValue, which relies on the changed mark to tell
 * defaults from given values. The typed getters work on a merged list of borrowed pointers and
 * check the type before they touch the value.
 */
#include "cli/flag.h"

#include <cassert>

#include "base/quote.h"
#include "base/utf8.h"
#include "cli/csv.h"

namespace cli {
namespace {

// Fills only the fields common to all types; the defining method still has to set the value and
// the default text.
std::unique_ptr<Flag> NewFlag(FlagType type, std::string name, std::string shorthand, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->type = type;
  flag->name = std::move(name);
  flag->shorthand = std::move(shorthand);
  flag->usage = std::move(usage);
  return flag;
}

// "-h, --help" with a shorthand, else "--help".
std::string DisplayName(const Flag& flag) {
  if (flag.shorthand.empty()) return "--" + flag.name;
  return "-" + flag.shorthand + ", --" + flag.name;
}

base::Result<Flag*> FindTyped(const FlagList& flags, std::string_view name, FlagType type) {
  Flag* flag = FindLong(flags, name);
  if (flag == nullptr) {
    return base::MakeError("no flag named " + std::string(name));
  }
  // Only the member that belongs to the type holds the value. For a flag that is not a boolean,
  // the shared pointer is null unless someone sets it, so the getters must not go past a mismatch.
  if (flag->type != type) {
    return base::MakeError("flag " + flag->name + " holds a " + std::string(TypeName(flag->type)) +
                           ", not a " + std::string(TypeName(type)));
  }
  return flag;
}

}  // namespace

std::string_view TypeName(FlagType type) {
  switch (type) {
    case FlagType::kString: return "string";
    case FlagType::kBool: return "bool";
    case FlagType::kStringArray: return "stringArray";
  }
  return "";
}

std::string ValueText(const Flag& flag) {
  switch (flag.type) {
    case FlagType::kString: return flag.text;
    // Needs the pointer to be set, which BoolVar does before it asks for the text.
    case FlagType::kBool: return *flag.boolean ? "true" : "false";
    case FlagType::kStringArray: {
      std::string text = "[";
      text += WriteCsvRecord(flag.list);
      text += ']';
      return text;
    }
  }
  return "";
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return std::nullopt;
}

base::Status SetFlagValue(Flag& flag, std::string_view value) {
  switch (flag.type) {
    case FlagType::kString: flag.text = value; break;
    case FlagType::kBool: {
      // Parsing comes before any write, so a bad text leaves both the value and the changed mark
      // as they were.
      const std::optional<bool> parsed = ParseBool(value);
      if (!parsed) {
        return base::MakeError("invalid argument " + base::Quote(value) + " for " +
                               base::Quote(DisplayName(flag)) + " flag: ParseBool: parsing " +
                               base::Quote(value) + ": invalid syntax");
      }
      *flag.boolean = *parsed;
      break;
    }
    case FlagType::kStringArray:
      // While the flag is unchanged the list still holds the defaults. With the default {a},
      // giving b and then c clears a, stores b, and then appends c, for {b, c}. The mark must
      // therefore be set after this step.
      if (!flag.changed) flag.list.clear();
      flag.list.emplace_back(value);
      break;
  }
  flag.changed = true;
  return {};
}

Flag* FindLong(const FlagList& flags, std::string_view name) {
  for (Flag* flag : flags) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

Flag* FindShort(const FlagList& flags, std::string_view shorthand) {
  // An empty shorthand means the flag has none; without this check an empty search would match the
  // first such flag.
  if (shorthand.empty()) return nullptr;
  for (Flag* flag : flags) {
    if (flag->shorthand == shorthand) return flag;
  }
  return nullptr;
}

base::Result<std::string> GetStringFlag(const FlagList& flags, std::string_view name) {
  base::Result<Flag*> flag = FindTyped(flags, name, FlagType::kString);
  if (!flag) return std::move(flag).error();
  return (*flag)->text;
}

base::Result<bool> GetBoolFlag(const FlagList& flags, std::string_view name) {
  base::Result<Flag*> flag = FindTyped(flags, name, FlagType::kBool);
  if (!flag) return std::move(flag).error();
  return *(*flag)->boolean;
}

base::Result<std::vector<std::string>> GetStringArrayFlag(const FlagList& flags, std::string_view name) {
  base::Result<Flag*> flag = FindTyped(flags, name, FlagType::kStringArray);
  if (!flag) return std::move(flag).error();
  const std::string text = ValueText(**flag);
  // Cuts off the brackets that ValueText adds: "[a,b]" has 5 characters, so 3 are taken from index
  // 1, "a,b". The view points into `text`, which must stay alive until the record is read.
  const std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
  // ReadCsvRecord fails on an empty text, so the empty list is answered here.
  if (inner.empty()) return std::vector<std::string>{};
  return ReadCsvRecord(inner);
}

void FlagSet::String(std::string name, std::string shorthand, std::string default_value, std::string usage) {
  Flag& flag = Add(NewFlag(FlagType::kString, std::move(name), std::move(shorthand), std::move(usage)));
  flag.text = std::move(default_value);
  flag.default_text = flag.text;
}

void FlagSet::Bool(std::string name, std::string shorthand, bool default_value, std::string usage) {
  // Gives the flag a boolean of its own, so setting it affects no other flag.
  BoolVar(std::make_shared<bool>(), std::move(name), std::move(shorthand), default_value, std::move(usage));
}

void FlagSet::BoolVar(std::shared_ptr<bool> target, std::string name, std::string shorthand,
                      bool default_value, std::string usage) {
  // With a shared target, the flag defined last decides the starting value, and setting one flag
  // changes what the others read. The changed mark stays separate for each flag.
  Flag& flag = Add(NewFlag(FlagType::kBool, std::move(name), std::move(shorthand), std::move(usage)));
  flag.boolean = std::move(target);
  *flag.boolean = default_value;
  // Must follow the store above, since the text is taken from the current value.
  flag.default_text = ValueText(flag);
  flag.implied_value = "true";
}

void FlagSet::StringArray(std::string name, std::string shorthand, std::vector<std::string> default_value,
                          std::string usage) {
  Flag& flag = Add(NewFlag(FlagType::kStringArray, std::move(name), std::move(shorthand), std::move(usage)));
  flag.list = std::move(default_value);
  flag.default_text = ValueText(flag);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(std::string_view shorthand) const {
  if (shorthand.empty()) return nullptr;
  for (const auto& flag : flags_) {
    if (flag->shorthand == shorthand) return flag.get();
  }
  return nullptr;
}

// The checks are asserts, so they vanish in builds with NDEBUG. The returned reference survives
// later definitions: the vector may move its pointers, but the flags themselves stay in place.
Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  assert(Lookup(flag->name) == nullptr && "flag defined twice");
  assert(base::FirstCharacter(flag->shorthand) == flag->shorthand && "a shorthand is one character");
  assert((flag->shorthand.empty() || LookupShorthand(flag->shorthand) == nullptr) &&
         "shorthand already in use");
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

}  // namespace cli
