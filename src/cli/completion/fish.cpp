// The fish completion script.
#include <string>
#include <string_view>

#include "cli/completion/scripts.h"
#include "cli/completion/template.h"

namespace cli {
namespace {

// Fish evaluates the condition _request first, and that function does the work: it runs the
// program and leaves the candidates in two global lists, of which it fills at most one. They have
// to be global because the two `complete` entries read them after the function has returned, and
// the single quotes around their names put off the expansion until then. Both are emptied at the
// start, so a failed or empty answer cannot show the candidates of an earlier TAB. Success with
// both lists empty means no completions and no file names, as for the error bit; failure hands
// over to fish's own file names.
constexpr std::string_view kFishTemplate = R"SCRIPT(# fish completion for @PROGRAM@
#
# Load it with "@PROGRAM@ completion fish | source", or save it as
# ~/.config/fish/completions/@PROGRAM@.fish (fish 3.5 or later).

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

# Writes, each followed by a NUL character, the names in the file system
# that begin with the path $argv[1] (without quoting), taken inside the
# directory $argv[2] ("" for the current one): with $argv[3] "dirs" the
# directories, with "ext" also the files whose names end in "." and one of
# the further arguments. Directories end in "/". The names come from fish's
# own wildcards, whole, whatever characters they hold.
function __@FUNC@_files
    set -l value $argv[1]
    set -l mode $argv[3]
    set -l extensions $argv[4..-1]
    set -l at ""
    if test -n "$argv[2]"
        set at (string replace -r -- '/*$' '/' $argv[2] | string collect)
    end
    # The directory part of the path, kept in front of every name, and the
    # start of the names inside it.
    set -l dir (string match -r -- '(?s)^.*/' $value | string collect)
    set -q dir[1]; or set dir ""
    set -l leaf (string replace -r -- '(?s)^.*/' '' $value | string collect)
    set -q leaf[1]; or set leaf ""
    set -l names
    set -l found $at$dir$leaf*/
    if set -q found[1]
        set names $dir(path basename -Z -- $found | string split0)/
    end
    if test "$mode" = ext; and set -q extensions[1]
        set found $at$dir$leaf*.$extensions
        if set -q found[1]
            set found (path filter -f -Z -- $found | string split0)
        end
        if set -q found[1]
            set -a names $dir(path basename -Z -- $found | string split0)
        end
    end
    set -q names[1]; and printf '%s\0' $names
end

# The program word $argv[1] as the shell runs it: a "~" or "~user" typed
# unquoted at its start ($argv[2] is the line as typed) becomes that home
# directory. Nothing else in it is expanded.
function __@FUNC@_program
    set -l word $argv[1]
    if string match -qr -- '^\s*~' $argv[2]
        set -l parts (string match -r -- '(?s)^~([A-Za-z0-9._-]*)(/.*)?$' $word)
        if set -q parts[1]
            set -l home $HOME
            if test -n "$parts[2]"
                set home (getent passwd $parts[2] 2>/dev/null | string split -f 6 :)
            end
            if test -n "$home"
                set word $home$parts[3]
            end
        end
    end
    printf '%s' $word
end

# Asks @PROGRAM@ for the candidates of the command line up to the cursor,
# and leaves them in __@FUNC@_sorted, or in __@FUNC@_kept when fish must
# not sort them. Fails when fish is to complete file names itself: the
# answer has no candidates and allows file names.
function __@FUNC@_request
    set -g __@FUNC@_sorted
    set -g __@FUNC@_kept

    # The words up to the cursor, as fish would pass them to a program, each
    # whole (a quoted line feed stays in its word): fish's own tokenizer
    # reads the text of the command, without the line feed that commandline
    # adds. The current word ends at the cursor; it is "" after a blank.
    set -l line (commandline -pc | string collect -N)
    set -l length (string length -- "$line")
    set -l words
    if test "$length" -gt 1
        printf '%s' "$line" | read -z -n (math $length - 1) -t -a words
    end
    set -l token (commandline -ct | string collect)
    if test -z "$token"
        set -a words ""
    end
    set -q words[2]; or return 1
    set -l program (__@FUNC@_program $words[1] "$line" | string collect)
    set -l current $words[-1]

    # The program under the name typed (so aliases work), the request word
    # and the words after the program name. Active help is not shown here.
    set -lx @ACTIVE_HELP_VAR@ 0
    __@FUNC@_debug "@PROGRAM@ completion: request:" $program @REQUEST@ $words[2..-2] "'$current'"
    set -l out ($program @REQUEST@ $words[2..-1] 2>/dev/null)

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
        set prefix (string replace -r -- '(?s)=.*' '=' $current)
        set value (string replace -r -- '^[^=]*=' '' $current | string collect)
        set -q value[1]; or set value ""
    end

    set -l result
    if __@FUNC@_has_bit $directive 8
        # The candidates are file-name extensions: directories, and files
        # that end in one of them.
        set result (__@FUNC@_files $value "" ext (string replace -r -- '\t.*' '' $candidates) | string split0)
    else if __@FUNC@_has_bit $directive 16
        # Directory names only, inside the directory named by a single
        # candidate (shown relative to it).
        if test (count $candidates) -eq 1
            set result (__@FUNC@_files $value (string replace -r -- '\t.*' '' $candidates[1]) dirs | string split0)
        else
            set result (__@FUNC@_files $value "" dirs | string split0)
        end
    else if set -q candidates[1]
        set result $candidates
        # Fish adds a space after a single completion: a second one that
        # only extends it leaves the common part inserted without a space.
        if __@FUNC@_has_bit $directive 2; and test (count $result) -eq 1
            set -l name (string replace -r -- '\t.*' '' $result[1])
            set -a result $name.
        end
    else if not __@FUNC@_has_bit $directive 4
        # No candidates: fish's own file names, with the quoting they need.
        return 1
    end

    if __@FUNC@_has_bit $directive 32
        set -g __@FUNC@_kept $prefix$result
    else
        set -g __@FUNC@_sorted $prefix$result
    end
    return 0
end

# Replace any earlier registration. Both entries have the same condition,
# which fish evaluates once per completion, so the program runs once per
# TAB. One keeps the answer's order (-k), the other lets fish sort. Where
# the condition fails neither applies, and fish completes file names.
complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -n __@FUNC@_request -f -a '$__@FUNC@_sorted'
complete -c @PROGRAM@ -n __@FUNC@_request -f -k -a '$__@FUNC@_kept'
)SCRIPT";

}  // namespace

// Gives the fish script that asks `program` for candidates. The script tests directive bits by
// division: for 36, bit 4 gives 9, which is odd and so set, while bit 8 gives 4.5, floored to 4,
// which is even and so clear. Fish has no direct way to hold back the space after a single
// completion, so for bit 2 a lone candidate key gets a companion "key."; fish then inserts only
// the common part. As in the bash script, `descriptions` matters only through the names filled
// into the template.
std::string FishCompletionScript(std::string_view program, bool descriptions) {
  using namespace completion_internal;
  // Joining in fish combines every element of one list with every element of the other, so
  // $prefix$result puts the flag before each candidate, but an empty list on either side yields
  // nothing. That is why the script sets prefix, value, dir and leaf to "" and not to no elements.
  // For --out=a=b the cut is at the first "=": prefix is --out= and value is a=b. The raw literal
  // keeps the backslashes of the patterns, and its SCRIPT delimiter is needed because the text
  // contains )" itself.
  return FillTemplate(kFishTemplate, NamesFor(program, descriptions));
}

}  // namespace cli
