// The bash completion script. It stands alone: it splits the command line
// from bash's COMP_* variables and leaves file names to bash itself.
#include <string>
#include <string_view>

#include "cli/completion/scripts.h"
#include "cli/completion/template.h"

namespace cli {
namespace {

// Bash enters through _complete, which the last line of the script registers, and the helpers work
// on variables of their caller. The array `words` is local to _complete and filled by _line_words,
// which works because a bash function sees the locals of its caller; COMPREPLY is the shared
// result. _dequote and _program write to the variable whose name they are given, so that name must
// not be one of their own locals, or the value is lost on return. _dequote turns globbing off
// before it splits, since an unquoted *.pem would otherwise become file names, and restores it
// only if it was on.
constexpr std::string_view kBashTemplate =
    R"SCRIPT(# bash completion for @PROGRAM@                          -*- shell-script -*-
#
# Load it with:  source <(@PROGRAM@ completion bash)
# It works with or without the bash-completion package. Its own work grows
# with the length of the line, never with its square, so a long word (a
# pasted base64 value) costs it little.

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
    local word=$1 breaks="" lead
    [[ $COMP_WORDBREAKS == *=* ]] && breaks+="="
    [[ $COMP_WORDBREAKS == *:* ]] && breaks+=":"
    [[ -n $breaks && $word == *["$breaks"]* ]] || return 0
    lead=${word%["$breaks"]*}
    lead=${word:0:${#lead}+1}
    COMPREPLY=("${COMPREPLY[@]#"$lead"}")
}

# Sets the variable named $2 to the word $1 as the shell would pass it to a
# program, with its quoting removed: text between single quotes is taken as
# it is; between double quotes a backslash escapes only $ ` " \ and a line
# feed; elsewhere a backslash escapes any character (and drops a line feed).
# A quote left open runs to the end of the word. Nothing is expanded or run:
# "$(...)", "$name" and "~" stay as they are.
#
# The word is split at its quoting characters by the shell's own field
# splitting, and each run of other characters is then copied whole: the time
# grows with the length of the word and the number of quoting characters in
# it, never with a product of the two. Text between single quotes is one run.
__@FUNC@_dequote()
{
    local _word=$1 _quote="" _single="" _escape="" _seg _part _c _f _o _k _i _j _n _last _noglob=""
    local -a _segs=() _parts=() _fields=() _text=() _backslash=()
    if [[ $_word != *[\'\"\\]* ]]; then
        printf -v "$2" '%s' "$_word"
        return
    fi
    [[ $- == *f* ]] || { _noglob=1; set -f; }
    # Where the backslashes stand, to tell them from double quotes below.
    # "." after the word keeps a last field when the word ends in a separator.
    local IFS=\\
    _fields=($_word.)
    _o=-1
    for _f in "${_fields[@]}"; do
        _o=$(( _o + 1 + ${#_f} ))
        _backslash[_o]=1
    done
    # The pieces between single quotes; each is split further at double
    # quotes and backslashes, unless it stands inside single quotes.
    IFS=\'
    _segs=($_word.)
    _last=$(( ${#_segs[@]} - 1 ))
    _segs[_last]=${_segs[_last]%.}
    IFS=\"\\
    _o=-1  # the offset of the quoting character before the current run
    for (( _j = 0; _j <= _last; _j++ )); do
        _seg=${_segs[_j]}
        if [[ -n $_single ]]; then
            _text+=("$_seg")
            _o=$(( _o + 1 + ${#_seg} ))
            _single=""
            continue
        fi
        _parts=($_seg.)
        _n=$(( ${#_parts[@]} - 1 ))
        _parts[_n]=${_parts[_n]%.}
        _i=0
        for _part in "${_parts[@]}"; do
            _o=$(( _o + 1 + ${#_part} ))
            # What follows the run: b(ackslash), d(ouble quote), at the end of
            # the piece s(ingle quote), or nothing at the end of the word.
            if (( _i++ < _n )); then
                _k=${_backslash[_o]:+b}
                _k=${_k:-d}
            elif (( _j < _last )); then
                _k=s
            else
                _k=""
            fi
            if [[ -n $_escape ]]; then
                # The character after a backslash: the first of this run, or
                # the quoting character after an empty run.
                _escape=""
                if [[ -n $_part ]]; then
                    _c=${_part:0:1}
                    _part=${_part:1}
                else
                    case $_k in (b) _c='\' ;; (s) _c="'" ;; (d) _c='"' ;; (*) _c="" ;; esac
                    _k=""
                fi
                if [[ -z $_quote ]]; then
                    [[ $_c == $'\n' ]] || _text+=("$_c")
                else
                    case $_c in
                        ('$' | '`' | '"' | '\') _text+=("$_c") ;;
                        ($'\n') ;;
                        (*) _text+=("\\$_c") ;;
                    esac
                fi
            fi
            _text+=("$_part")
            case $_quote$_k in
                (s) _single=1 ;;
                (d) _quote='"' ;;
                (b | '"b') _escape=1 ;;
                ('"d') _quote="" ;;
                ('"s') _text+=("'") ;;
            esac
        done
    done
    [[ -n $_noglob ]] && set +f
    IFS=''
    printf -v "$2" '%s' "${_text[*]}"
}

# Sets the variable named $2 to the program word $1 as the shell runs it:
# without its quoting, and with a "~" or "~user" typed unquoted at its start
# replaced by that home directory. Nothing else in it is expanded.
__@FUNC@_program()
{
    local _word=$1 _user _home="" _rest="" _entry
    __@FUNC@_dequote "$_word" "$2"
    [[ $_word == "~"* ]] || return 0
    _user=${_word%%/*}
    _user=${_user#"~"}
    if [[ -z $_user ]]; then
        _home=$HOME
    elif [[ $_user =~ ^[A-Za-z0-9._][A-Za-z0-9._-]*$ ]]; then
        _entry=$(getent passwd "$_user" 2>/dev/null)
        IFS=: read -r _ _ _ _ _ _home _ <<< "$_entry"
    fi
    [[ -n $_home ]] || return 0
    [[ $_word == */* ]] && __@FUNC@_dequote "/${_word#*/}" _rest
    printf -v "$2" '%s' "$_home$_rest"
}

# Sets the array "words" to the words of the command line up to the cursor,
# as typed, quoting and all. bash splits "--flag=value" and "a:b" into
# pieces at the characters of COMP_WORDBREAKS; pieces with no blank between
# them are joined again where "=" or ":" stands between them. The last word
# ends at the cursor; it is "" after a blank.
__@FUNC@_line_words()
{
    local line=${COMP_LINE:0:COMP_POINT} blank token i
    words=()
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        token=${COMP_WORDS[i]-}
        blank=${line%%[!$' \t\n']*}
        line=${line:${#blank}}
        (( ${#line} < ${#token} )) && token=$line
        line=${line:${#token}}
        if (( i > 0 )) && [[ -z $blank && ( $token == [=:]* || ${words[-1]} == *[=:] ) ]]; then
            words[-1]+=$token
        else
            words+=("$token")
        fi
    done
}

# Sets COMPREPLY to the names in the file system that begin with the path
# $1 (without quoting; "~/" at its start names the home directory), taken
# inside the directory $2 ("" for the current one). $3 says which: "dirs"
# for directories only, "ext" for directories and the files whose names end
# in "." and one of the further arguments, "all" for every name. The names
# come from the shell's own pattern matching, whole, whatever characters
# they hold; bash quotes them when it inserts one (compopt -o filenames).
__@FUNC@_files()
{
    local value=$1 base=$2 mode=$3 home=""
    shift 3
    if [[ $value == "~/"* ]]; then
        home=$HOME
        value=$HOME${value:1}
    fi
    mapfile -d '' -t COMPREPLY < <(
        if [[ -n $base ]]; then cd -- "$base" 2>/dev/null || exit 0; fi
        shopt -s nullglob
        shopt -u failglob nocaseglob dotglob
        unset GLOBIGNORE
        for name in "$value"*; do
            if [[ ! -d $name ]]; then
                [[ $mode == dirs ]] && continue
                if [[ $mode == ext ]]; then
                    matched=""
                    for extension; do
                        [[ $name == *."$extension" ]] && { matched=1; break; }
                    done
                    [[ -n $matched ]] || continue
                fi
            fi
            [[ -n $home ]] && name="~${name#"$home"}"
            printf '%s\0' "$name"
        done
    )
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

    # The words up to the cursor as typed; word is the current one.
    local -a words=()
    __@FUNC@_line_words
    (( ${#words[@]} > 1 )) || return 0
    local word=${words[-1]}

    # The program under the name typed, so a path or another name for it (a
    # link, a function) works, then the request word and the words after the
    # program name up to the cursor, each as the program would get it from
    # the shell. The words are never evaluated: a word such as "$(cmd)"
    # reaches the program as that text.
    local program arg
    local -a args=()
    __@FUNC@_program "${words[0]}" program
    for arg in "${words[@]:1}"; do
        __@FUNC@_dequote "$arg" arg
        args+=("$arg")
    done
    local value=${args[-1]}
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        local shown
        printf -v shown ' %q' "${args[@]}"
        __@FUNC@_debug "@PROGRAM@ completion: request: ${program} @REQUEST@${shown}"
    fi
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

    # For "--flag=value" only the value is completed.
    [[ $word == -*=* ]] && value=${value#*=}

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
        compopt -o filenames 2>/dev/null
    fi
    if (( directive & dir_filter_ext )); then
        # The candidates are file-name extensions: files that end in one of them.
        __@FUNC@_files "$value" "" ext "${candidates[@]%%$'\t'*}"
    elif (( directive & dir_filter_dirs )); then
        # Directory names only, inside the directory named by a single candidate.
        if (( ${#candidates[@]} == 1 )); then
            __@FUNC@_files "$value" "${candidates[0]%%$'\t'*}" dirs
        else
            __@FUNC@_files "$value" "" dirs
        fi
    elif (( ${#candidates[@]} > 0 )); then
        __@FUNC@_format_candidates "${candidates[@]}"
        (( directive & dir_nospace )) && compopt -o nospace 2>/dev/null
        (( directive & dir_keep_order )) && compopt -o nosort 2>/dev/null
    elif (( directive & dir_nofile )); then
        # No candidates and no file names either.
        compopt +o default 2>/dev/null
    elif [[ $word == -*=* && $COMP_WORDBREAKS != *=* ]]; then
        # bash would complete the whole word, flag and all, as a file name.
        compopt -o filenames 2>/dev/null
        __@FUNC@_files "$value" "" all
    fi
    # With no reply, bash completes file names itself ("-o default"), with
    # the quoting that any name needs.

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

// Gives the bash script that asks `program` for candidates. `descriptions` leaves the template
// text alone and acts through the names filled into it. In the script, a candidate line holds a
// name and, after a first tab, its description. When add and remove are listed, the longest name
// has 6 characters, so add is padded to 6 and followed by two spaces and its description in
// parentheses. At 80 columns an entry of more than 78 characters keeps its first 75 and gets a
// closing "...)", 79 in all. A candidate that bash may insert stays bare, or the description would
// land in the command line.
std::string BashCompletionScript(std::string_view program, bool descriptions) {
  using namespace completion_internal;
  // The end of _complete depends on its order. For --out=ke the value is ke and the candidate key
  // passes the prefix test; the loop makes it --out=key, and only then does _fit_replies_to_word
  // cut --out= if bash breaks words at "=". Cutting first would leave the flag in the reply and
  // double it in the line. The template is a raw literal, so \n and \t reach bash as written, and
  // it needs its SCRIPT delimiter because the text itself contains )". Signs such as "$@" and
  // ${words[@]} belong to bash and are not names to fill in.
  return FillTemplate(kBashTemplate, NamesFor(program, descriptions));
}

}  // namespace cli
