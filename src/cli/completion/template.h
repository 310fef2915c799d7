// The names that every completion script template is filled with, and the
// filler itself. Each shell's script is one template (a raw string literal in
// completion_<shell>.cpp) holding the placeholders @PROGRAM@, @FUNC@,
// @REQUEST@ and @ACTIVE_HELP_VAR@.
#ifndef PEMWRIGHT_CLI_COMPLETION_TEMPLATE_H_
#define PEMWRIGHT_CLI_COMPLETION_TEMPLATE_H_

#include <string>
#include <string_view>

namespace cli::completion_internal {

struct ScriptNames {
  std::string program;          // @PROGRAM@: the name the completer is registered for
  std::string func;             // @FUNC@: the program's name usable inside identifiers
  std::string request;          // @REQUEST@: __complete or __completeNoDesc
  std::string active_help_var;  // @ACTIVE_HELP_VAR@: e.g. PEMWRIGHT_ACTIVE_HELP
};

ScriptNames NamesFor(std::string_view program, bool descriptions);

// Replaces every placeholder of `tmpl` by its name; any other "@" is kept.
std::string FillTemplate(std::string_view tmpl, const ScriptNames& names);

}  // namespace cli::completion_internal

#endif  // PEMWRIGHT_CLI_COMPLETION_TEMPLATE_H_
