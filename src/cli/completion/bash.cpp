// The bash completion script. It needs the helpers of the bash-completion
// package (_get_comp_words_by_ref, _filedir).
#include <string>
#include <string_view>

#include "cli/completion/scripts.h"
#include "cli/completion/template.h"

namespace cli {
namespace {

constexpr std::string_view kBashTemplate = R"SCRIPT(# bash completion for @PROGRAM@                          -*- shell-script -*-
#
# Load it with:  source <(@PROGRAM@ completion bash)
# It needs the bash-completion package.

# Appends a trace line to the file named by BASH_COMP_DEBUG_FILE, if set.
__@FUNC@_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        printf '%s\n' "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# The shell replaces only the text after the last "=" or ":" of the word
# when that character is in COMP_WORDBREAKS (as it is by default); cut the
# text up to there from every reply.
__@FUNC@_fit_replies_to_word()
{
    local word=$1 lead="" c i
    for (( i = ${#word} - 1; i >= 0; i-- )); do
        c=${word:i:1}
        if [[ ( $c == "=" || $c == ":" ) && $COMP_WORDBREAKS == *"$c"* ]]; then
            lead=${word:0:i+1}
            break
        fi
    done
    if [[ -n $lead ]]; then
        COMPREPLY=("${COMPREPLY[@]#"$lead"}")
    fi
}

# Sets the variable named $2 to the word $1 as the shell would pass it to a
# program, with its quoting removed: text between single quotes is taken as
# it is; between double quotes a backslash escapes only $ ` " \ and a line
# feed; elsewhere a backslash escapes any character (and drops a line feed).
# A quote left open runs to the end of the word. Nothing is expanded or run:
# "$(...)", "$name" and "~" stay as they are.
__@FUNC@_dequote()
{
    local word=$1 text="" quote="" c i
    for (( i = 0; i < ${#word}; i++ )); do
        c=${word:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=""; else text+=$c; fi
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=""
            elif [[ $c == '\' ]]; then
                case ${word:i+1:1} in
                    ('$' | '`' | '"' | '\') text+=${word:i+1:1}; (( ++i )) ;;
                    ($'\n') (( ++i )) ;;
                    (*) text+=$c ;;
                esac
            else
                text+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
        elif [[ $c == '\' ]]; then
            (( ++i ))
            [[ ${word:i:1} != $'\n' ]] && text+=${word:i:1}
        else
            text+=$c
        fi
    done
    printf -v "$2" '%s' "$text"
}

# True when bash is about to list the candidates rather than insert one:
# COMP_TYPE is "?" (63, a second TAB) or "!" (33, the first TAB with
# show-all-if-ambiguous). Menu completion ("%", 37) lists the candidates but
# also inserts them, one after another, into the line: it gets names alone.
__@FUNC@_lists_candidates()
{
    [[ ${COMP_TYPE-} == 63 || ${COMP_TYPE-} == 33 ]]
}

# Shows descriptions when bash lists the candidates; a single candidate, or
# one that bash is about to insert, gets its name alone.
__@FUNC@_format_candidates()
{
    local -a names=() descs=()
    local line longest=0
    for line in "$@"; do
        names+=("${line%%$'\t'*}")
        if [[ $line == *$'\t'* ]]; then descs+=("${line#*$'\t'}"); else descs+=(""); fi
        (( ${#names[-1]} > longest )) && longest=${#names[-1]}
    done

    if (( ${#names[@]} < 2 )) || ! __@FUNC@_lists_candidates; then
        COMPREPLY+=("${names[@]}")
        return
    fi
    local i entry width=${COLUMNS:-80}
    for i in "${!names[@]}"; do
        entry=${names[i]}
        if [[ -n ${descs[i]} ]]; then
            printf -v entry '%-*s  (%s)' "$longest" "${names[i]}" "${descs[i]}"
            (( ${#entry} > width - 2 )) && entry="${entry:0:width-5}...)"
        fi
        COMPREPLY+=("$entry")
    done
}

# Asks @PROGRAM@ for the candidates of the command line up to the cursor and
# fills COMPREPLY as the directive of the answer says.
__@FUNC@_complete()
{
    # Directive bits of the answer's last line.
    local -r dir_error=1 dir_nospace=2 dir_nofile=4 dir_filter_ext=8 dir_filter_dirs=16 dir_keep_order=32

    if ! declare -F _get_comp_words_by_ref >/dev/null; then
        __@FUNC@_debug "@PROGRAM@ completion: the bash-completion package is not loaded"
        return
    fi
    # Split the line as the shell does, but keep "--flag=value" and words
    # with ":" whole; cur is the current word up to the cursor ("" after a space).
    local cur prev words cword
    _get_comp_words_by_ref -n =: cur prev words cword
    local word=$cur

    # The program under the name typed, so aliases and paths work, then the
    # request word and the words after the program name up to the cursor,
    # each as the program would get it from the shell. The words are never
    # evaluated: a word such as "$(cmd)" reaches the program as that text.
    local program arg
    local -a args=()
    __@FUNC@_dequote "${words[0]}" program
    # A leading "~/" typed unquoted names the home directory, as in the shell.
    [[ ${words[0]} == "~/"* ]] && program=$HOME/${program#"~/"}
    for arg in "${words[@]:1:cword-1}" "$cur"; do
        __@FUNC@_dequote "$arg" arg
        args+=("$arg")
    done
    local value=${args[-1]} shown
    printf -v shown ' %q' "${args[@]}"
    __@FUNC@_debug "@PROGRAM@ completion: request: ${program} @REQUEST@${shown}"
    local out
    out=$("$program" @REQUEST@ "${args[@]}" 2>/dev/null)

    # The directive follows the last ":" of the last line; the lines before
    # are the candidates.
    local directive=0 last=${out##*$'\n'}
    if [[ $last == *:* ]]; then
        directive=${last##*:}
        if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=""; fi
    fi
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    directive=$(( 10#$directive ))
    __@FUNC@_debug "@PROGRAM@ completion: directive: ${directive}"

    if (( directive & dir_error )); then
        compopt +o default 2>/dev/null
        return
    fi

    # For "--flag=value" only the value is completed. cur keeps the word as
    # typed, for the file-name helpers, which remove its quoting themselves.
    if [[ $cur == -*=* ]]; then
        cur=${cur#*=}
        value=${value#*=}
    fi

    # Candidates that begin with "_activeHelp_ " are messages for the user.
    local -a candidates=() messages=()
    local line
    while IFS='' read -r line; do
        [[ -z $line ]] && continue
        if [[ $line == "_activeHelp_ "* ]]; then
            messages+=("${line#_activeHelp_ }")
        elif [[ ${line%%$'\t'*} == "$value"* ]] || (( directive & (dir_filter_ext | dir_filter_dirs) )); then
            candidates+=("$line")
        fi
    done <<< "$out"
    __@FUNC@_debug "@PROGRAM@ completion: ${#candidates[@]} candidates, ${#messages[@]} messages"

    COMPREPLY=()
    if (( directive & (dir_filter_ext | dir_filter_dirs) )); then
        # The filter is done here; bash's own file names would ignore it.
        compopt +o default 2>/dev/null
    fi
    if (( directive & dir_filter_ext )); then
        # The candidates are file-name extensions: files that end in one of them.
        local extensions
        extensions=$(IFS='|'; printf '%s' "${candidates[*]%%$'\t'*}")
        _filedir "$extensions"
    elif (( directive & dir_filter_dirs )); then
        # Directory names only, inside the directory named by a single candidate.
        if (( ${#candidates[@]} == 1 )); then
            local dir=${candidates[0]%%$'\t'*}
            if pushd -- "$dir" >/dev/null 2>&1; then
                _filedir -d
                popd >/dev/null
            fi
        else
            _filedir -d
        fi
    elif (( ${#candidates[@]} > 0 )); then
        __@FUNC@_format_candidates "${candidates[@]}"
        (( directive & dir_nospace )) && compopt -o nospace 2>/dev/null
        (( directive & dir_keep_order )) && compopt -o nosort 2>/dev/null
    elif (( directive & dir_nofile )); then
        # No candidates and no file names either.
        compopt +o default 2>/dev/null
    else
        _filedir
    fi
    # Replies for "--flag=value" carry the flag again, then lose whatever
    # part of the word bash does not replace.
    if [[ $word == -*=* ]]; then
        local i
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]="${word%%=*}=${COMPREPLY[i]}"
        done
    fi
    __@FUNC@_fit_replies_to_word "$word"

    # Show the messages where bash lists candidates, or when it has none.
    if (( ${#messages[@]} > 0 )) && { __@FUNC@_lists_candidates || (( ${#COMPREPLY[@]} == 0 )); }; then
        printf '\n%s' "${messages[@]}" >&2
        printf '\n' >&2
    fi
}

# "-o default": bash's own file-name completion when the function leaves no
# reply, unless the answer forbids it (directive 4).
complete -o default -F __@FUNC@_complete @PROGRAM@
)SCRIPT";

}  // namespace

std::string BashCompletionScript(std::string_view program, bool descriptions) {
  using namespace completion_internal;
  return FillTemplate(kBashTemplate, NamesFor(program, descriptions));
}

}  // namespace cli
