/*
 * Implements the command tree: each command owns its children, and a child points back to its
 * parent without owning it. AddCommand and RemoveCommand keep the two links in step, and the path,
 * root, flag and stream lookups depend on the parent link as they climb. Flags and streams are
 * looked up from the command outwards, so the nearest definition wins.
 */
#include "cli/command.h"

#include <algorithm>
#include <cassert>

#include "cli/stream.h"

namespace cli {
namespace {

// Adds the flags of `set` whose names `list` does not hold yet.
void AppendNew(FlagList& list, const FlagSet& set) {
  // The list borrows its pointers from the set, which must outlive it. The first flag with a given
  // name stays, so the order of calls sets the precedence.
  for (const auto& flag : set.flags()) {
    if (FindLong(list, flag->name) == nullptr) list.push_back(flag.get());
  }
}

}  // namespace

Command::Command(std::string use) : use_(std::move(use)) {}

std::string_view Command::Name() const {
  const std::string_view use = use_;
  // Without a space, find gives npos and substr returns the whole text; "add FILE" gives "add".
  // The view points into use_.
  return use.substr(0, use.find(' '));
}

bool Command::HasNameOrAlias(std::string_view word) const {
  return Name() == word || std::find(aliases_.begin(), aliases_.end(), word) != aliases_.end();
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return std::string(Name());
  return parent_->CommandPath() + " " + std::string(Name());
}

// Recurses through HasListedChildren, so a command that cannot run itself is still listed when
// some descendant is.
bool Command::IsListed() const {
  if (hidden_) return false;
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  return Runnable() || HasListedChildren();
}

bool Command::HasListedChildren() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& child) { return child->IsListed(); });
}

bool Command::IsAdditionalHelpTopic() const {
  if (Runnable() || hidden_) return false;
  // all_of is true for no children, so a visible leaf that cannot run counts as a topic, while one
  // runnable or hidden descendant rules out its ancestors.
  return std::all_of(children_.begin(), children_.end(),
                     [](const auto& child) { return child->IsAdditionalHelpTopic(); });
}

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }

const Command& Command::Root() const { return parent_ == nullptr ? *this : parent_->Root(); }

std::vector<Command*> Command::SortedChildren() const {
  std::vector<Command*> sorted;
  sorted.reserve(children_.size());
  for (const auto& child : children_) sorted.push_back(child.get());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return sorted;
}

Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->HasNameOrAlias(word)) return child.get();
  }
  return nullptr;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  assert(child.get() != this && "a command cannot be its own child");
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The reference outlives later growth of children_, since only the owning pointers move and not
  // the commands.
  return *children_.back();
}

std::unique_ptr<Command> Command::RemoveCommand(const Command& child) {
  const auto it = std::find_if(children_.begin(), children_.end(),
                               [&](const auto& candidate) { return candidate.get() == &child; });
  if (it == children_.end()) return nullptr;
  // Ownership is taken before the erase, which would otherwise destroy the command. `child` stays
  // valid only while the returned pointer is kept.
  std::unique_ptr<Command> removed = std::move(*it);
  children_.erase(it);
  removed->parent_ = nullptr;
  return removed;
}

FlagList Command::MergedFlags() const {
  FlagList list = OwnFlags();
  // Goes from the nearest ancestor to the root, so a flag here or closer by hides one of the same
  // name further up.
  for (const Command* c = parent_; c != nullptr; c = c->parent_) AppendNew(list, c->persistent_flags_);
  return list;
}

FlagList Command::OwnFlags() const {
  FlagList list;
  AppendNew(list, local_flags_);
  AppendNew(list, persistent_flags_);
  return list;
}

FlagList Command::InheritedFlags() const {
  const FlagList own = OwnFlags();
  FlagList list;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& flag : c->persistent_flags_.flags()) {
      // Checking `own` as well leaves out an ancestor's flag that this command redefines.
      if (FindLong(own, flag->name) == nullptr && FindLong(list, flag->name) == nullptr) {
        list.push_back(flag.get());
      }
    }
  }
  return list;
}

base::Result<std::string> Command::GetString(std::string_view name) const {
  return GetStringFlag(MergedFlags(), name);
}

base::Result<bool> Command::GetBool(std::string_view name) const { return GetBoolFlag(MergedFlags(), name); }

base::Result<std::vector<std::string>> Command::GetStringArray(std::string_view name) const {
  return GetStringArrayFlag(MergedFlags(), name);
}

std::ostream* Command::FindOut() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return c->out_;
  }
  return nullptr;
}

std::ostream* Command::FindErr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return c->err_;
  }
  return nullptr;
}

std::ostream& Command::OutOrStdout() {
  std::ostream* out = FindOut();
  return out != nullptr ? *out : StandardOutput();
}

// Shares the stream set for output with OutOrStdout and differs only in the fallback when no
// command up to the root has one.
std::ostream& Command::OutOrStderr() {
  std::ostream* out = FindOut();
  return out != nullptr ? *out : StandardError();
}

std::ostream& Command::ErrOrStderr() {
  std::ostream* err = FindErr();
  return err != nullptr ? *err : StandardError();
}

}  // namespace cli
