// Fills the completion script templates with the names derived from the
// program's name.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "cli/completion/request.h"
#include "cli/completion/template.h"

namespace cli::completion_internal {
namespace {

// Compares ranges because isalnum depends on the locale and must not be given a negative char.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Shell function names: every character outside [A-Za-z0-9_] becomes "_".
std::string IdentifierFor(std::string_view program) {
  std::string out(program);
  // Works on bytes, not characters: the two UTF-8 bytes of "é" turn "té" into "t__", whereas
  // EnvironmentName gives "T_".
  for (char& c : out) {
    if (!IsAsciiAlnum(c) && c != '_') c = '_';
  }
  return out;
}

}  // namespace

// The request words written here must stay equal to kCompleteRequestWord and
// kCompleteNoDescRequestWord, or the scripts would call a command that does not exist.
ScriptNames NamesFor(std::string_view program, bool descriptions) {
  return ScriptNames{
      .program = std::string(program),
      .func = IdentifierFor(program),
      .request = descriptions ? "__complete" : "__completeNoDesc",
      .active_help_var = EnvironmentName(program, kActiveHelpSuffix),
  };
}

std::string FillTemplate(std::string_view tmpl, const ScriptNames& names) {
  // Each key ends in "@", so none is the beginning of another and their order does not matter.
  const std::array<std::pair<std::string_view, const std::string*>, 4> placeholders = {{
      {"@PROGRAM@", &names.program},
      {"@FUNC@", &names.func},
      {"@REQUEST@", &names.request},
      {"@ACTIVE_HELP_VAR@", &names.active_help_var},
  }};
  std::string out;
  out.reserve(tmpl.size() + 1024);
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t at = tmpl.find('@', i);
    if (at == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, at - i));
    i = at;
    bool replaced = false;
    for (const auto& [key, value] : placeholders) {
      if (tmpl.substr(i, key.size()) == key) {
        // The value goes straight to the output and is not scanned again.
        out.append(*value);
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // This "@" is the script's own; stepping over it keeps the loop moving.
      out.push_back('@');
      ++i;
    }
  }
  return out;
}

}  // namespace cli::completion_internal
