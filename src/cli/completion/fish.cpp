// The fish completion script.
#include <string>
#include <string_view>

#include "cli/completion/scripts.h"
#include "cli/completion/template.h"

namespace cli {
namespace {

constexpr std::string_view kFishTemplate = R"SCRIPT(# fish completion for @PROGRAM@
#
# Load it with "@PROGRAM@ completion fish | source", or save it as
# ~/.config/fish/completions/@PROGRAM@.fish

# Appends a trace line to the file named by BASH_COMP_DEBUG_FILE, if set.
function __@FUNC@_debug
    if test -n "$BASH_COMP_DEBUG_FILE"
        echo $argv >> "$BASH_COMP_DEBUG_FILE"
    end
end

# True when the directive $argv[1] has the bit $argv[2] set.
function __@FUNC@_has_bit
    test (math "floor($argv[1] / $argv[2]) % 2") -eq 1
end

# The file names that complete the word $argv[1] (directories end in "/"),
# from fish's own file completion for a command that has no completions.
function __@FUNC@_files
    complete -C "__@FUNC@_no_such_command $argv[1]" | string replace -r -- '\t.*' ''
end

# Asks @PROGRAM@ for the candidates of the command line up to the cursor.
# Leaves the completions in __@FUNC@_candidates and, in
# __@FUNC@_keep_order, 1 when fish must not sort them. Always succeeds, as
# the completion entries below use it as their condition.
function __@FUNC@_request
    set -g __@FUNC@_candidates
    set -g __@FUNC@_keep_order 0

    # The words before the current one, unescaped, and the current word up
    # to the cursor: "" after a space.
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -q current[1]; or set current ""
    set -l current_arg (string unescape -- $current 2>/dev/null)
    set -q current_arg[1]; or set current_arg $current

    # The program under the name typed (so aliases work), the request word
    # and the words after the program name. Active help is not shown here.
    set -lx @ACTIVE_HELP_VAR@ 0
    __@FUNC@_debug "@PROGRAM@ completion: request:" $words[1] @REQUEST@ $words[2..-1] "'$current_arg'"
    set -l out ($words[1] @REQUEST@ $words[2..-1] $current_arg 2>/dev/null)

    # The directive follows the last ":" of the last line; the lines before
    # are the candidates.
    set -l directive 0
    if set -q out[1]; and string match -q -- '*:*' $out[-1]
        set directive (string replace -r -- '.*:' '' $out[-1])
        set -e out[-1]
    end
    string match -qr -- '^[0-9]+$' "$directive"; or set directive 0
    __@FUNC@_debug "@PROGRAM@ completion: directive: $directive"
    if __@FUNC@_has_bit $directive 1
        return 0
    end
    set -l candidates (string match -v -- '_activeHelp_ *' $out)
    __@FUNC@_debug "@PROGRAM@ completion: "(count $candidates)" candidates"

    # For "--flag=value" only the value is completed; the flag goes back in
    # front of every completion so that fish matches it with the word.
    set -l prefix ""
    set -l value $current
    if string match -qr -- '^-[^=]*=' $current
        set prefix (string replace -r -- '=.*' '=' $current)
        set value (string replace -r -- '^[^=]*=' '' $current)
    end

    set -l result
    if __@FUNC@_has_bit $directive 8
        # The candidates are file-name extensions: directories, and files
        # that end in one of them.
        set -l extensions (string replace -r -- '\t.*' '' $candidates | string escape --style=regex)
        set result (__@FUNC@_files $value | string match -r -- '^.*(?:/|\.(?:'(string join '|' $extensions)'))$')
    else if __@FUNC@_has_bit $directive 16
        # Directory names only, inside the directory named by a single
        # candidate (shown relative to it).
        if test (count $candidates) -eq 1
            set -l dir (string replace -r -- '\t.*' '' $candidates[1] | string replace -r -- '/*$' '/')
            set result (__@FUNC@_files $dir$value | string match -- '*/' | string replace -- $dir '')
        else
            set result (__@FUNC@_files $value | string match -- '*/')
        end
    else if set -q candidates[1]
        set result $candidates
        # Fish adds a space after a single completion: a second one that
        # only extends it leaves the common part inserted without a space.
        if __@FUNC@_has_bit $directive 2; and test (count $result) -eq 1
            set -l name (string replace -r -- '\t.*' '' $result[1])
            set -a result $name.
        end
        __@FUNC@_has_bit $directive 32; and set -g __@FUNC@_keep_order 1
    else if not __@FUNC@_has_bit $directive 4
        set result (__@FUNC@_files $value)
    end

    for completion in $result
        set -a __@FUNC@_candidates $prefix$completion
    end
    return 0
end

# Replace any earlier registration. Both entries ask the program; one keeps
# the answer's order (-k), the other lets fish sort. File names come only
# from the answer (-f).
complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -n '__@FUNC@_request; and test $__@FUNC@_keep_order = 1' -k -f -a '$__@FUNC@_candidates'
complete -c @PROGRAM@ -n '__@FUNC@_request; and test $__@FUNC@_keep_order = 0' -f -a '$__@FUNC@_candidates'
)SCRIPT";

}  // namespace

std::string FishCompletionScript(std::string_view program, bool descriptions) {
  using namespace completion_internal;
  return FillTemplate(kFishTemplate, NamesFor(program, descriptions));
}

}  // namespace cli
