// The zsh completion script. It works both when sourced after compinit and
// when saved as "_<program>" in a directory of $fpath.
#include <string>
#include <string_view>

#include "cli/completion/scripts.h"
#include "cli/completion/template.h"

namespace cli {
namespace {

// compinit looks for "#compdef" on the first line of a saved file, so the text starts right after
// the opening parenthesis. If the answer is "add", a tab, "Add a key", a line feed and ":4", then
// last is ":4", directive becomes 4, and out keeps the first line, which reaches _describe as
// "add:Add a key". An answer of a single directive line leaves out empty, so it is not offered as
// a candidate. The error bit returns before any active-help message is shown, and the filter bits
// are tested before the candidates are used as completions.
constexpr std::string_view kZshTemplate = R"SCRIPT(#compdef @PROGRAM@
compdef _@FUNC@ @PROGRAM@

# zsh completion for @PROGRAM@
#
# Load it with "source <(@PROGRAM@ completion zsh)" once compinit has run, or
# save it as "_@PROGRAM@" in a directory of $fpath.

# Appends a trace line to the file named by BASH_COMP_DEBUG_FILE, if set.
__@FUNC@_debug()
{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n ${file} ]]; then
        print -r -- "$*" >> "${file}"
    fi
}

# Sets REPLY to the program word $1 as the shell would run it, without
# evaluating it: its quoting removed, and a "~" or "~name" typed unquoted at
# its start replaced by the home directory, the named directory or that
# user's home directory. Nothing else in it is expanded or run.
__@FUNC@_program()
{
    local word=$1 head=${1%%/*} name dir="" tail=""
    REPLY=${(Q)word}
    [[ $head == \~* ]] || return 0
    name=${head#\~}
    [[ $name == *[^A-Za-z0-9._-]* ]] && return 0
    if [[ -z $name ]]; then
        dir=$HOME
    else
        zmodload -i zsh/parameter 2>/dev/null
        dir=${nameddirs[$name]:-${userdirs[$name]}}
    fi
    [[ -n $dir ]] || return 0
    if [[ $word == */* ]]; then
        tail=${word#*/}
        tail=/${(Q)tail}
    fi
    REPLY=$dir$tail
}

# Asks @PROGRAM@ for the candidates of the command line up to the cursor and
# adds them as the directive of the answer says.
_@FUNC@()
{
    # Directive bits of the answer's last line.
    local -i dir_error=1 dir_nospace=2 dir_nofile=4 dir_filter_ext=8 dir_filter_dirs=16 dir_keep_order=32
    local cur program out last line directive=0 REPLY
    local -a args candidates messages

    # The words after the program name up to the cursor, unquoted; the
    # current word ends at the cursor and is "" after a space.
    cur=${(Q)PREFIX}
    args=("${(@Q)words[2,CURRENT-1]}" "$cur")
    # The program under the name typed, so a path or another name for it (a
    # link, a function) works. No word is evaluated: "$(cmd)" in any of
    # them reaches the program as text.
    __@FUNC@_program "${words[1]}"
    program=$REPLY
    __@FUNC@_debug "@PROGRAM@ completion: request: ${program} @REQUEST@ ${(@qq)args}"
    out=$("$program" @REQUEST@ "${args[@]}" 2>/dev/null)

    # The directive follows the last ":" of the last line; the lines before
    # are the candidates.
    last=${out##*$'\n'}
    if [[ $last == *:* ]]; then
        directive=${last##*:}
        if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=""; fi
    fi
    [[ $directive == <-> ]] || directive=0
    directive=$(( 10#$directive ))
    __@FUNC@_debug "@PROGRAM@ completion: directive: ${directive}"

    if (( directive & dir_error )); then
        return 1
    fi

    # Candidates that begin with "_activeHelp_ " are messages for the user.
    for line in "${(@f)out}"; do
        [[ -z $line ]] && continue
        if [[ $line == "_activeHelp_ "* ]]; then
            messages+=("${line#_activeHelp_ }")
        else
            candidates+=("$line")
        fi
    done
    __@FUNC@_debug "@PROGRAM@ completion: ${#candidates} candidates, ${#messages} messages"
    for line in "${messages[@]}"; do
        compadd -x "$line"
    done

    # For "--flag=value" only the value is completed.
    if [[ $cur == -*=* ]]; then
        compset -P '[^=]#='
    fi

    if (( directive & dir_filter_ext )); then
        # The candidates are file-name extensions: files that end in one of them.
        local -a extensions=("${(@)candidates%%$'\t'*}")
        _files -g "*.(${(j:|:)extensions})"
    elif (( directive & dir_filter_dirs )); then
        # Directory names only, inside the directory named by a single candidate.
        if (( ${#candidates} == 1 )); then
            # -W takes an absolute path (a relative one names an array).
            local dir=${candidates[1]%%$'\t'*}
            _files -W "${dir:a}" -/
        else
            _files -/
        fi
    elif (( ${#candidates} > 0 )); then
        # _describe takes "name:description"; a ":" inside the name is escaped.
        local -a described options order
        local name
        for line in "${candidates[@]}"; do
            name=${${line%%$'\t'*}//:/\\:}
            if [[ $line == *$'\t'* ]]; then
                described+=("${name}:${line#*$'\t'}")
            else
                described+=("${name}")
            fi
        done
        (( directive & dir_nospace )) && options+=(-S '')
        (( directive & dir_keep_order )) && order=(-V)
        _describe "${order[@]}" -t @FUNC@-candidates '@PROGRAM@ candidates' described "${options[@]}"
    elif (( directive & dir_nofile )); then
        # No candidates and no file names either.
        return 1
    else
        _files
    fi
}

# When loaded from $fpath this file is the body of "_@PROGRAM@": complete now
# with the function defined above. When sourced, compdef registered it.
if [[ ${funcstack[1]} == "_@PROGRAM@" ]]; then
    _@FUNC@ "$@"
fi
)SCRIPT";

}  // namespace

// For "my-app" the function is "_my_app", while the saved file and the funcstack test use
// "_my-app". zsh runs a file from $fpath as the body of the function named after it, so the first
// completion only defines "_my_app" and has to call it at the end; the compdef line registers it
// for later completions. When the script is sourced the test fails and nothing is completed at
// load time. Without descriptions the lines have no tab, and _describe gets bare names.
std::string ZshCompletionScript(std::string_view program, bool descriptions) {
  using namespace completion_internal;
  // The template has no @ACTIVE_HELP_VAR@, so active help stays on unless the user's environment
  // turns it off, and its messages are shown with "compadd -x". The "@" in zsh expansions such as
  // "${(@f)out}" matches no placeholder and is kept. The script sends the current word whole,
  // "--out=js" included, because DetectFlagValue needs the name before the "="; only after the
  // answer does "compset -P" set that part aside, so that completions are matched against "js"
  // alone.
  return FillTemplate(kZshTemplate, NamesFor(program, descriptions));
}

}  // namespace cli
