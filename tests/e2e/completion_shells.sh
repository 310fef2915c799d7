#!/bin/bash
# Loads the completion scripts that pemwright writes into real bash, zsh and
# fish, types command lines and checks what each shell completes.
#
#   completion_shells.sh PATH_TO_PEMWRIGHT
#   completion_shells.sh --fake PATH_TO_CLI_COMPLETION_SCRIPTS_TEST
#
# The second form stands tests/testdata/completion/fake_pemwright.sh in for
# the program, with the scripts printed by the cli_completion_scripts_test
# program. A shell that is not installed is skipped with a note.
#
# Three programs answer the scripts, each found on PATH by the name typed:
#   - "pemwright": a wrapper that records every call in calls.log (the name
#     it was run by, or the path typed, and its arguments, a line feed in
#     them shown as "<LF>") and runs the program under test; it is also
#     reachable as ~/bin/pemwright under a home directory of its own;
#   - "pw": the same wrapper under another name, registered like an alias;
#   - a responder that prints $CANNED, for the directive bits that the
#     program itself never sends (1, 2, 8, 16, 32) and for active help.
set -u

here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1-} == --fake ]]; then
    [[ $# == 2 ]] || { echo "usage: $0 --fake PATH_TO_CLI_COMPLETION_SCRIPTS_TEST" >&2; exit 2; }
    export FAKE_PEMWRIGHT_GENERATOR=$(realpath "$2")
    program=$here/../testdata/completion/fake_pemwright.sh
else
    [[ $# == 1 ]] || { echo "usage: $0 PATH_TO_PEMWRIGHT" >&2; exit 2; }
    program=$(realpath "$1")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/canned" "$work/files/certs/inner" "$work/fpath" "$work/odd/d"$'\n'"ir"
touch "$work/files/ca.key" "$work/files/ca.pem" "$work/files/notes.txt" "$work/files/certs/a.pem"
# File names that a shell must quote to pass whole: a line feed, a tab.
touch "$work/odd/nl"$'\n'"x.pem" "$work/odd/tab"$'\t'"x.pem"
# The program again, under a home directory of its own, to be typed with "~".
mkdir -p "$work/home/bin"
ln -s ../../bin/pemwright "$work/home/bin/pemwright"
root_home=$(getent passwd root | cut -d: -f6)
from_root=$(realpath --relative-to="$root_home" "$work/home/bin")
# A word as long as a pasted base64 value. (At 100,000 characters bash
# itself takes seconds over a TAB, whatever the completer.)
long_word=$(printf 'QUJD%.0s' {1..5000})

cat > "$work/bin/pemwright" <<EOF
#!/bin/bash
{
    printf '%s' "\${0#"$work/bin/"}"
    for word; do printf ' [%s]' "\${word//\$'\n'/<LF>}"; done
    printf '\n'
} >> "$work/calls.log"
exec $(printf '%q' "$program") "\$@"
EOF
chmod +x "$work/bin/pemwright"
ln -s pemwright "$work/bin/pw"
cat > "$work/canned/pemwright" <<'EOF'
#!/bin/bash
echo "a line on standard error that the script must ignore" >&2
printf '%b' "${CANNED-}"
EOF
chmod +x "$work/canned/pemwright"

for shell in bash zsh fish; do
    if ! "$program" completion "$shell" > "$work/script.$shell" ||
        ! "$program" completion "$shell" --no-descriptions > "$work/script-nodesc.$shell" ||
        ! grep -qw __complete "$work/script.$shell" ||
        ! grep -qw __completeNoDesc "$work/script-nodesc.$shell"; then
        echo "FAIL: \"$program completion $shell\" wrote no completion script"
        exit 1
    fi
done
cp "$work/script.zsh" "$work/fpath/_pemwright"

source "$here/../shell_checks.sh"
lines() { printf '%s\n' "$@"; }
last_call() { tail -n 1 "$work/calls.log" 2>/dev/null; }
calls() { wc -l < "$work/calls.log" 2>/dev/null || echo 0; }
# The line that the last terminal session left, without "BUFFER:".
tty_buffer() { local line; line=$(< "$work/tty.out"); printf '%s' "${line#BUFFER:}"; }
commands=$(lines client completion help issuer server version)
shells=$(lines bash fish powershell zsh)

# ---------------------------------------------------------------- bash
# Sets COMP_* as bash does for the typed line (the cursor at its end, "="
# and ":" split off as words), calls the function registered for the first
# word and prints COMPREPLY, one reply per line. compopt is recorded in
# compopt.log, as bash allows it only while it completes.
cat > "$work/bash_harness" <<'EOF'
script=$1 line=$2
COMP_TYPE=${3:-9}
source /usr/share/bash-completion/bash_completion
source "$script"
eval "${SETUP-}"
compopt() { printf '%s\n' "$*" >> "$COMPOPT_LOG"; }
COMP_LINE=$line COMP_POINT=${#line} COMP_KEY=9 COMP_WORDS=()
set -f
for token in $line; do
    while [[ $token =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
        [[ -n ${BASH_REMATCH[1]} ]] && COMP_WORDS+=("${BASH_REMATCH[1]}")
        COMP_WORDS+=("${BASH_REMATCH[2]}")
        token=${BASH_REMATCH[3]}
    done
    [[ -n $token ]] && COMP_WORDS+=("$token")
done
set +f
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
registration=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null || complete -p "${COMP_WORDS[0]##*/}") || exit 1
function=${registration#* -F }
function=${function%% *}
COMPREPLY=()
"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
(( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
EOF

# Drives an interactive bash or fish in a pseudo-terminal, so that the shell
# itself splits the line into words (and bash sets COMP_TYPE as the keys and
# settings ask): runs SETUP, types KEYS and then a key bound to a function
# that writes the line to OUT. Prints "BUFFER:<line after completion>", then
# what bash listed, one match a line. The locale is UTF-8, where bash counts
# characters rather than bytes.
cat > "$work/tty_driver.py" <<'EOF'
import os, pty, select, signal, sys, time

shell, out_path, setup, keys = sys.argv[1:5]
deadline = time.monotonic() + 20
pid, fd = pty.fork()
if pid == 0:
    os.environ.update(TERM="dumb", INPUTRC="/dev/null", LC_ALL="C.UTF-8")
    if shell == "bash":
        os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
    os.execvp("fish", ["fish", "--no-config", "-i"])
pending = b""

def read_until(marker):
    global pending
    while marker not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            sys.exit("%s did not answer in time; it wrote: %r" % (shell, pending[-2000:]))
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if not data:
            sys.exit("%s ended early; it wrote: %r" % (shell, pending[-2000:]))
        pending += data
    end = pending.index(marker) + len(marker)
    text, pending = pending[:end], pending[end:]
    return text.decode(errors="replace")

if shell == "bash":
    start = ("stty columns 200 rows 100; PS1='PR''OMPT> '; %s; "
             "__report() { printf 'BUFFER:%%s\\n' \"$READLINE_LINE\" > '%s'; printf 'MA''RK'; }; "
             "bind -x '\"\\C-x\": __report'; echo RE''ADY\n")
else:
    start = ("stty columns 200 rows 100; function fish_prompt; printf 'PR''OMPT> '; end; %s; "
             "function __report; printf 'BUFFER:%%s\\n' (commandline | string collect) > '%s'; printf 'MA''RK'; end; "
             "bind \\cx __report; echo RE''ADY\n")
try:
    os.write(fd, (start % (setup, out_path)).encode())
    read_until(b"READY")
    read_until(b"PROMPT> ")
    os.write(fd, (keys + "\x18").encode())
    screen = read_until(b"MARK")
finally:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
with open(out_path) as buffer:
    sys.stdout.write(buffer.read())
if shell == "bash":
    # The first line echoes what was typed; from the prompt on bash redraws the line.
    for line in screen.replace("\a", "").split("\r\n")[1:]:
        if line.startswith("PROMPT> "):
            break
        print(line.rstrip())
EOF

# bash_tty SETUP KEYS: in an interactive bash with bash-completion and the
# script loaded, matches listed one a line and never paged.
bash_tty()
{
    local setup="source /usr/share/bash-completion/bash_completion; source $work/script.bash"
    setup+="; bind 'set completion-display-width 0'; bind 'set completion-query-items 0'"
    setup+="; bind 'set page-completions off'; bind 'set bell-style none'; ${1:-:}"
    (cd "${DIR:-$work/files}" && PATH=${BIN:-$work/bin}:$PATH timeout 30 python3 "$work/tty_driver.py" \
        bash "$work/tty.out" "$setup" "$2")
}

# fish_tty SETUP KEYS: the line after KEYS in an interactive fish with the
# script loaded.
fish_tty()
{
    (cd "${DIR:-$work/files}" && PATH=${BIN:-$work/bin}:$PATH timeout 30 python3 "$work/tty_driver.py" \
        fish "$work/tty.out" "source $work/script.fish; ${1:-true}" "$2")
}

# last_word SHELL LINE: the last word of LINE as SHELL passes it to a program.
last_word()
{
    case $1 in
        bash) bash --norc --noprofile -c 'pemwright() { printf "%s" "${@: -1}"; }; '"$2" ;;
        zsh) zsh -fc 'pemwright() { print -rn -- "${@[-1]}"; }; '"$2" ;;
        fish) fish --no-config -c 'function pemwright; printf "%s" $argv[-1]; end; '"$2" ;;
    esac
}

# Checks the bash script's dequoter, sourced from $1: on a table of words,
# then against bash's own reading of random words made of quotes,
# backslashes, blanks, line feeds and other characters (nothing that bash
# would expand), then on long words. Prints one line per difference, how
# many random words were compared, and "finished" at the end.
cat > "$work/dequote_check.bash" <<'EOF'
source "$1"
differs() { printf 'differs: %q gives %q, not %q\n' "$1" "$2" "$3"; }
check() { local out; __pemwright_dequote "$1" out; [[ $out == "$2" ]] || differs "$1" "$out" "$2"; }
check 'a\' 'a'                       # a backslash at the end escapes nothing
check '"a\' 'a\'                     # ... nor inside an open double quote
check "'a\"b" 'a"b'                  # an open single quote runs to the end
check '"a\"b\\c\d\$\`"$HOME' 'a"b\c\d$`$HOME'
check '"a\'$'\n''b"' 'ab'            # a quoted line feed after a backslash is dropped
check '$(touch x)~' '$(touch x)~'    # nothing is expanded
check '\'"'"'\"\\' "'"'"\'
check "'it'\\''s'" "it's"
check '' ''

RANDOM=$2
alphabet=(a é "'" '"' '\' ' ' $'\n' $'\t' b)
compared=0
for (( n = 0; n < 10000; n++ )); do
    word=""
    for (( k = RANDOM % 12; k >= 0; k-- )); do word+=${alphabet[RANDOM % ${#alphabet[@]}]}; done
    # Only what bash reads as one word: no quote left open, no blank outside
    # quotes (with letters around it, a blank at either end splits it too).
    probe=()
    eval "probe=(x${word}x)" 2>/dev/null && (( ${#probe[@]} == 1 )) || continue
    # A line feed after it, as when the word ends the line: a backslash at
    # the end then escapes nothing.
    eval "expected=(x$word"$'\n'")"
    check "$word" "${expected[0]#x}"
    (( ++compared ))
done
echo "compared $compared"

# Long words: one run of ordinary characters, and the same with quoting
# every few characters.
long=$(printf 'QUJD%.0s' {1..25000})
check "$long" "$long"
check "$(printf "'QU'J\\\\D\"Q\"%.0s" {1..5000})" "$(printf 'QUJDQ%.0s' {1..5000})"
echo "finished"
EOF

# bash_complete SCRIPT LINE [COMP_TYPE]: the replies; compopt.log is fresh.
bash_complete()
{
    : > "$work/compopt.log"
    (cd "$work/files" && COMPOPT_LOG=$work/compopt.log PATH=${BIN:-$work/bin}:$PATH \
        timeout 20 bash --norc --noprofile "$work/bash_harness" "$@")
}

run_bash()
{
    if [[ ! -r /usr/share/bash-completion/bash_completion ]]; then
        echo "SKIP bash: the bash-completion package is not installed"
        return
    fi
    local s=$work/script.bash
    bash -n "$s"; expect "bash: script parses" 0 $?

    local dequoted
    dequoted=$(LC_ALL=C.UTF-8 timeout 20 bash --norc --noprofile "$work/dequote_check.bash" "$s" 7 2>&1)
    expect "bash: the dequoter reads words as bash does, long ones too" "finished" \
        "$(grep -v '^compared ' <<< "$dequoted")"
    expect "bash: ... on enough random words" "yes" \
        "$( (( $(sed -n 's/^compared //p' <<< "$dequoted" || true) + 0 >= 500 )) && echo yes || echo "no: $dequoted")"

    expect "bash: pemwright ser" "server" "$(bash_complete "$s" "pemwright ser")"
    expect "bash: request word and words up to the cursor" "pemwright [__complete] [ser]" "$(last_call)"
    expect "bash: pemwright <TAB>" "$commands" "$(bash_complete "$s" "pemwright ")"
    expect "bash: empty word after a space" "pemwright [__complete] []" "$(last_call)"
    expect "bash: pemwright completion <TAB>" "$shells" "$(bash_complete "$s" "pemwright completion ")"
    expect "bash: pemwright server --d" "--dnsName" "$(bash_complete "$s" "pemwright server --d")"
    # A flag's value: no reply, and bash's own file names ("-o default"),
    # as the terminal checks below show.
    expect "bash: pemwright server --ca <TAB> leaves file names to bash" "" \
        "$(bash_complete "$s" "pemwright server --ca ")"
    expect "bash: ... and keeps them on" "" "$(cat "$work/compopt.log")"
    expect "bash: pemwright server --ca=c leaves file names to bash" "" "$(bash_complete "$s" "pemwright server --ca=c")"
    expect "bash: the whole --ca=c goes to the program" "pemwright [__complete] [server] [--ca=c]" "$(last_call)"
    expect "bash: pemwright help s" "server" "$(bash_complete "$s" "pemwright help s")"
    expect "bash: nothing matches pemwright x" "" "$(bash_complete "$s" "pemwright x")"
    expect "bash: ... and no file names instead" "+o default" "$(cat "$work/compopt.log")"

    # Descriptions show only when bash lists the candidates (second TAB).
    expect "bash: listing shows descriptions" "$(lines \
        "client      (Create client certificate)" \
        "completion  (Generate the autocompletion script for the specified shell)" \
        "help        (Help about any command)" \
        "issuer      (Issuer commands)" \
        "server      (Create server certificate)" \
        "version     (Print the version number of pemwright)")" \
        "$(COLUMNS=200 bash_complete "$s" "pemwright " 63)"
    expect "bash: a single candidate comes without description" "server" \
        "$(bash_complete "$s" "pemwright ser" 63)"

    local n=$work/script-nodesc.bash
    expect "bash --no-descriptions: listing has names only" "$commands" "$(bash_complete "$n" "pemwright " 63)"
    expect "bash --no-descriptions: asks with __completeNoDesc" "pemwright [__completeNoDesc] []" "$(last_call)"

    expect "bash: another name for the program" "server" \
        "$(SETUP='complete -o default -F __pemwright_complete pw' bash_complete "$s" "pw ser")"
    expect "bash: ... runs the program under that name" "pw [__complete] [ser]" "$(last_call)"
    expect "bash: a path to the program" "server" "$(bash_complete "$s" "../bin/pemwright ser")"
    expect "bash: ... runs the program by that path" "../bin/pemwright [__complete] [ser]" "$(last_call)"

    rm -f "$work/trace"
    BASH_COMP_DEBUG_FILE=$work/trace bash_complete "$s" "pemwright ser" > /dev/null
    expect "bash: trace names the request" "1" "$(grep -c -- '__complete ser' "$work/trace" 2>/dev/null)"

    # In a terminal: bash splits the line itself, quotes and all, and sets
    # COMP_TYPE as the keys and settings ask.
    if command -v python3 > /dev/null; then
        local described_shells described_commands pwned=$work/pwned
        described_shells=$(lines \
            "bash        (Generate the autocompletion script for bash)" \
            "fish        (Generate the autocompletion script for fish)" \
            "powershell  (Generate the autocompletion script for powershell)" \
            "zsh         (Generate the autocompletion script for zsh)")
        expect "bash tty: a double-quoted command word" \
            "$(lines 'BUFFER:pemwright "completion" ' "$described_shells")" \
            "$(bash_tty "" $'pemwright "completion" \t\t')"
        expect "bash tty: ... reaches the program without its quotes" "pemwright [__complete] [completion] []" \
            "$(last_call)"
        bash_tty "" $'pemwright complet\\ion \t\t' > /dev/null
        expect "bash tty: a backslash inside a word" "pemwright [__complete] [completion] []" "$(last_call)"
        bash_tty "" $'pemwright server --ca \'my ca.pem\' -\t\t' > /dev/null
        expect "bash tty: a single-quoted value with a space" \
            "pemwright [__complete] [server] [--ca] [my ca.pem] [-]" "$(last_call)"
        bash_tty "" $'pemwright server -n "a\\"b\\\\c\\d"$HOME \t\t' > /dev/null
        expect "bash tty: double-quote escapes, and no parameter expansion" \
            "pemwright [__complete] [server] [-n] [a\"b\\c\\d\$HOME] []" "$(last_call)"
        bash_tty "" "pemwright \"\$(touch $pwned)\" "$'\t\t' > /dev/null
        expect "bash tty: a command substitution is not run" "no file" \
            "$([[ -e $pwned ]] && echo "file" || echo "no file")"
        expect "bash tty: ... but reaches the program as typed" "pemwright [__complete] [\$(touch $pwned)] []" \
            "$(last_call)"

        described_commands=$(lines \
            "client      (Create client certificate)" \
            "completion  (Generate the autocompletion script for the specified shell)" \
            "help        (Help about any command)" \
            "issuer      (Issuer commands)" \
            "server      (Create server certificate)" \
            "version     (Print the version number of pemwright)")
        expect "bash tty: the second TAB lists with descriptions" \
            "$(lines "BUFFER:pemwright " "$described_commands")" "$(bash_tty "" $'pemwright \t\t')"
        expect "bash tty: with show-all-if-ambiguous the first TAB lists with descriptions" \
            "$(lines "BUFFER:pemwright " "$described_commands")" \
            "$(bash_tty "bind 'set show-all-if-ambiguous on'" $'pemwright \t')"
        bash_tty "bind '\"\\t\": menu-complete'" $'pemwright \t' > /dev/null
        expect "bash tty: menu completion inserts a name alone" "pemwright client " "$(tty_buffer)"

        # Without bash-completion loaded as well.
        bash_tty "complete -r; unset -f _get_comp_words_by_ref _filedir; source $work/script.bash" \
            $'pemwright ser\t' > /dev/null
        expect "bash tty: without bash-completion" "pemwright server " "$(tty_buffer)"

        # File names: bash's own, with the quoting they need.
        local listed
        listed=$(bash_tty "" $'pemwright server --ca \t\t' | sed 1d | tr -s ' ' '\n' | sed '/^$/d' | sort)
        expect "bash tty: file names when the answer has none" "$(lines ca.key ca.pem certs/ notes.txt)" "$listed"
        bash_tty "" $'pemwright server --ca=n\t' > /dev/null
        expect "bash tty: a flag's value after =" "pemwright server --ca=notes.txt " "$(tty_buffer)"
        bash_tty 'COMP_WORDBREAKS=${COMP_WORDBREAKS//=}' $'pemwright server --ca=n\t' > /dev/null
        expect "bash tty: ... when \"=\" does not break words" "--ca=notes.txt" "$(last_word bash "$(tty_buffer)")"
        bash_tty "" $'pemwright server --ca ../odd/nl\t' > /dev/null
        expect "bash tty: a file name with a line feed" "../odd/nl"$'\n'"x.pem" "$(last_word bash "$(tty_buffer)")"
        bash_tty "" $'pemwright server --ca ../odd/tab\t' > /dev/null
        expect "bash tty: a file name with a tab" "../odd/tab"$'\t'"x.pem" "$(last_word bash "$(tty_buffer)")"
        BIN=$work/canned CANNED='../odd\n:16' bash_tty "" $'pemwright \t' > /dev/null
        expect "bash tty: directive 16, a directory name with a line feed" "d"$'\n'"ir" \
            "$(last_word bash "$(tty_buffer)")"
        DIR=$work/odd BIN=$work/canned CANNED='pem\n:8' bash_tty "" $'pemwright n\t' > /dev/null
        expect "bash tty: directive 8, a file name with a line feed" "nl"$'\n'"x.pem" \
            "$(last_word bash "$(tty_buffer)")"
        local buffer

        # The program word: from the home directory, and from a user's.
        : > "$work/calls.log"
        bash_tty "HOME=$work/home" $'~/bin/pemwright ser\t' > /dev/null
        expect "bash tty: ~/ in the program word" "$work/home/bin/pemwright [__complete] [ser]" "$(last_call)"
        : > "$work/calls.log"
        bash_tty "" "~root/$from_root/pemwright ser"$'\t' > /dev/null
        expect "bash tty: ~user in the program word" "$root_home/$from_root/pemwright [__complete] [ser]" \
            "$(last_call)"

        # Long words answer at once: the word as the program gets it, before
        # the cursor and under it.
        local long_setup
        long_setup='__long() { READLINE_LINE=$LONG_LINE; READLINE_POINT=${#READLINE_LINE}; }'
        long_setup+="; bind -x '\"\\C-y\": __long'"
        buffer=$(LONG_LINE="pemwright server -n $long_word --d" bash_tty "$long_setup" $'\x19\t' 2>&1 >/dev/null)
        expect "bash tty: a 20,000-character word before the cursor" "yes" \
            "$([[ $(tty_buffer) == "pemwright server -n $long_word --dnsName " ]] && echo yes || echo "no ${buffer:0:300}")"
        expect "bash tty: ... reaches the program whole" "yes" \
            "$([[ $(last_call) == "pemwright [__complete] [server] [-n] [$long_word] [--d]" ]] && echo yes || echo no)"
        buffer=$(LONG_LINE="pemwright server -n $long_word" bash_tty "$long_setup" $'\x19\t' 2>&1 >/dev/null)
        expect "bash tty: a 20,000-character word under the cursor" "yes" \
            "$([[ $(tty_buffer) == "pemwright server -n $long_word" ]] && echo yes || echo "no ${buffer:0:300}")"
        expect "bash tty: ... reaches the program whole" "yes" \
            "$([[ $(last_call) == "pemwright [__complete] [server] [-n] [$long_word]" ]] && echo yes || echo no)"
    else
        echo "SKIP bash in a terminal: python3 is not installed"
    fi

    # Directive bits, from the canned responder.
    local -x BIN=$work/canned
    expect "bash: directive 1 ignores the candidates" "" "$(CANNED='abc\n:1' bash_complete "$s" "pemwright a")"
    expect "bash: ... and gives no file names" "+o default" "$(cat "$work/compopt.log")"
    expect "bash: directive 2" "abc" "$(CANNED='abc\n:2' bash_complete "$s" "pemwright a")"
    expect "bash: ... adds no space" "-o nospace" "$(cat "$work/compopt.log")"
    expect "bash: directive 8 filters by extension" "$(lines ca.pem certs)" \
        "$(CANNED='pem\ncrt\n:8' bash_complete "$s" "pemwright " | sort)"
    expect "bash: ... and bash adds no other file names" "+o default" "$(grep -x -- '+o default' "$work/compopt.log")"
    expect "bash: directive 16 gives directories" "certs" "$(CANNED=':16' bash_complete "$s" "pemwright ")"
    expect "bash: directive 16 inside a directory" "inner" "$(CANNED='certs\n:16' bash_complete "$s" "pemwright ")"
    expect "bash: directive 32 keeps the order" "$(lines b a)" "$(CANNED='b\na\n:36' bash_complete "$s" "pemwright ")"
    expect "bash: ... and bash does not sort" "-o nosort" "$(cat "$work/compopt.log")"
    expect "bash: no answer at all leaves file names to bash" "" "$(CANNED='' bash_complete "$s" "pemwright ")"
    expect "bash: ... and keeps them on" "" "$(cat "$work/compopt.log")"
    expect "bash: active help is a message, not a candidate" "" \
        "$(CANNED='_activeHelp_ some advice\n:4' bash_complete "$s" "pemwright " 2>/dev/null)"
    expect "bash: ... shown on the terminal" "some advice" \
        "$(CANNED='_activeHelp_ some advice\n:4' bash_complete "$s" "pemwright " 2>&1 >/dev/null | grep advice)"
}

# ---------------------------------------------------------------- zsh
# zsh_complete SETUP LINE
zsh_complete()
{
    rm -f "$work/zsh.out"
    (cd "${DIR:-$work/files}" && PATH=${BIN:-$work/bin}:$PATH timeout 20 zsh -f "$here/../zsh_tab.zsh" \
        "$work/zsh.out" "$@")
}
# The line that the last zsh session left, without "BUFFER:".
zsh_buffer() { local line; line=$(< "$work/zsh.out"); printf '%s' "${line#BUFFER:}"; }

run_zsh()
{
    if ! command -v zsh > /dev/null; then
        echo "SKIP zsh: not installed"
        return
    fi
    local s="autoload -U compinit; compinit -u -d $work/zcompdump; source $work/script.zsh"
    zsh -n "$work/script.zsh"; expect "zsh: script parses" 0 $?

    expect "zsh: pemwright ser" "BUFFER:pemwright server " "$(zsh_complete "$s" "pemwright ser")"
    expect "zsh: request word and words up to the cursor" "pemwright [__complete] [ser]" "$(last_call)"
    local out
    out=$(zsh_complete "$s" "pemwright ")
    expect "zsh: empty word after a space" "pemwright [__complete] []" "$(last_call)"
    expect "zsh: pemwright <TAB> lists the commands with descriptions" "$(lines \
        "BUFFER:pemwright " \
        "client      -- Create client certificate" \
        "completion  -- Generate the autocompletion script for the specified shell" \
        "help        -- Help about any command" \
        "issuer      -- Issuer commands" \
        "server      -- Create server certificate" \
        "version     -- Print the version number of pemwright")" "$out"
    out=$(zsh_complete "$s" "pemwright completion ")
    expect "zsh: pemwright completion <TAB>" "$(lines \
        "BUFFER:pemwright completion " \
        "bash        -- Generate the autocompletion script for bash" \
        "fish        -- Generate the autocompletion script for fish" \
        "powershell  -- Generate the autocompletion script for powershell" \
        "zsh         -- Generate the autocompletion script for zsh")" "$out"
    expect "zsh: pemwright server --d" "BUFFER:pemwright server --dnsName " \
        "$(zsh_complete "$s" "pemwright server --d")"
    out=$(zsh_complete "$s" "pemwright server --ca ")
    expect "zsh: pemwright server --ca <TAB> gives file names" "$(lines ca.key ca.pem certs/ notes.txt)" \
        "$(sed 1d <<< "$out" | tr -s ' ' '\n' | sort)"
    expect "zsh: pemwright server --ca=n completes the value" "BUFFER:pemwright server --ca=notes.txt " \
        "$(zsh_complete "$s" "pemwright server --ca=n")"
    expect "zsh: pemwright help s" "BUFFER:pemwright help server " "$(zsh_complete "$s" "pemwright help s")"
    expect "zsh: nothing for pemwright x, not even file names" "BUFFER:pemwright x" \
        "$(zsh_complete "$s" "pemwright x")"

    out=$(zsh_complete "autoload -U compinit; compinit -u -d $work/zcompdump; source $work/script-nodesc.zsh" "pemwright ")
    expect "zsh --no-descriptions: asks with __completeNoDesc" "pemwright [__completeNoDesc] []" "$(last_call)"
    expect "zsh --no-descriptions: names only" "$commands" "$(sed 1d <<< "$out" | tr -s ' ' '\n' | sort)"

    expect "zsh: loaded from fpath" "BUFFER:pemwright server " \
        "$(zsh_complete "fpath=($work/fpath \$fpath); autoload -U compinit; compinit -u -d $work/zcompdump-fpath" "pemwright ser")"
    expect "zsh: another name for the program" "BUFFER:pw server " \
        "$(zsh_complete "$s; compdef _pemwright pw" "pw ser")"
    expect "zsh: ... runs the program under that name" "pw [__complete] [ser]" "$(last_call)"
    expect "zsh: a path to the program" "BUFFER:../bin/pemwright server " \
        "$(zsh_complete "$s" "../bin/pemwright ser")"
    expect "zsh: ... runs the program by that path" "../bin/pemwright [__complete] [ser]" "$(last_call)"

    # The program word is never run as code, but it may be quoted, or begin
    # with the home directory, a named directory or a user's.
    local pwned=$work/pwned-zsh
    zsh_complete "$s" "\$(touch $pwned; echo ../bin)/pemwright server " > /dev/null
    expect "zsh: a command substitution in the program word is not run" "no file" \
        "$([[ -e $pwned ]] && echo "file" || echo "no file")"
    local typed
    for typed in "'../bin'/pemwright" '"../bin"/pemwright' '../b\in/pemwright' "\$'../bin'/pemwright"; do
        : > "$work/calls.log"
        zsh_complete "$s" "$typed ser" > /dev/null
        expect "zsh: the program word $typed" "../bin/pemwright [__complete] [ser]" "$(last_call)"
    done
    : > "$work/calls.log"
    zsh_complete "$s; HOME=$work/home" "~/bin/pemwright ser" > /dev/null
    expect "zsh: ~/ in the program word" "$work/home/bin/pemwright [__complete] [ser]" "$(last_call)"
    : > "$work/calls.log"
    zsh_complete "$s; hash -d pwhome=$work/home" "~pwhome/bin/pemwright ser" > /dev/null
    expect "zsh: ~name in the program word" "$work/home/bin/pemwright [__complete] [ser]" "$(last_call)"
    : > "$work/calls.log"
    zsh_complete "$s" "~root/$from_root/pemwright ser" > /dev/null
    expect "zsh: ~user in the program word" "$root_home/$from_root/pemwright [__complete] [ser]" "$(last_call)"

    zsh_complete "$s" "pemwright server --ca ../odd/nl" > /dev/null
    expect "zsh: a file name with a line feed" "../odd/nl"$'\n'"x.pem" "$(last_word zsh "$(zsh_buffer)")"
    zsh_complete "$s" "pemwright server --ca ../odd/tab" > /dev/null
    expect "zsh: a file name with a tab" "../odd/tab"$'\t'"x.pem" "$(last_word zsh "$(zsh_buffer)")"

    local long_setup='__long() { BUFFER=$LONG_LINE; CURSOR=$#BUFFER }; zle -N __long; bindkey "^Y" __long'
    LONG_LINE="pemwright server -n $long_word --d" zsh_complete "$s; $long_setup" $'\x19' > /dev/null
    expect "zsh: a 20,000-character word before the cursor" "yes" \
        "$([[ $(zsh_buffer) == "pemwright server -n $long_word --dnsName " ]] && echo yes || echo no)"
    expect "zsh: ... reaches the program whole" "yes" \
        "$([[ $(last_call) == "pemwright [__complete] [server] [-n] [$long_word] [--d]" ]] && echo yes || echo no)"

    rm -f "$work/trace"
    BASH_COMP_DEBUG_FILE=$work/trace zsh_complete "$s" "pemwright ser" > /dev/null
    expect "zsh: trace names the request" "1" "$(grep -c -- "__complete 'ser'" "$work/trace" 2>/dev/null)"

    local -x BIN=$work/canned
    expect "zsh: directive 1 ignores the candidates" "BUFFER:pemwright a" \
        "$(CANNED='abc\n:1' zsh_complete "$s" "pemwright a")"
    expect "zsh: directive 2 adds no space" "BUFFER:pemwright abc" \
        "$(CANNED='abc\n:2' zsh_complete "$s" "pemwright a")"
    out=$(CANNED='pem\ncrt\n:8' zsh_complete "$s" "pemwright c")
    expect "zsh: directive 8 filters by extension" "$(lines ca.pem certs/)" \
        "$(sed 1d <<< "$out" | tr -s ' ' '\n' | sort)"
    expect "zsh: directive 16 gives directories" "BUFFER:pemwright certs/" \
        "$(CANNED=':16' zsh_complete "$s" "pemwright ")"
    expect "zsh: directive 16 inside a directory" "BUFFER:pemwright inner/" \
        "$(CANNED='certs\n:16' zsh_complete "$s" "pemwright ")"
    expect "zsh: directive 32 keeps the order" "$(lines "BUFFER:pemwright " "b  a")" \
        "$(CANNED='b\na\n:36' zsh_complete "$s" "pemwright ")"
    out=$(CANNED='_activeHelp_ some advice\n:4' zsh_complete "$s" "pemwright ")
    expect_line "zsh: active help is shown as a message" "some advice" "$out"
}

# ---------------------------------------------------------------- fish
# fish_complete SCRIPT LINE [SETUP]: what "complete -C" offers for the line.
fish_complete()
{
    (cd "${DIR:-$work/files}" && PATH=${BIN:-$work/bin}:$PATH \
        timeout 20 fish --no-config -c "source $1; ${3-}; complete -C '$2'")
}

run_fish()
{
    if ! command -v fish > /dev/null; then
        echo "SKIP fish: not installed"
        return
    fi
    local s=$work/script.fish
    fish -n "$s"; expect "fish: script parses" 0 $?

    expect "fish: pemwright ser" "server	Create server certificate" "$(fish_complete "$s" "pemwright ser")"
    expect "fish: request word and words up to the cursor" "pemwright [__complete] [ser]" "$(last_call)"
    expect "fish: pemwright <TAB> with descriptions" "$(lines \
        "client	Create client certificate" \
        "completion	Generate the autocompletion script for the specified shell" \
        "help	Help about any command" \
        "issuer	Issuer commands" \
        "server	Create server certificate" \
        "version	Print the version number of pemwright")" "$(fish_complete "$s" "pemwright ")"
    expect "fish: empty word after a space" "pemwright [__complete] []" "$(last_call)"
    expect "fish: active help is off in the request" "0" \
        "$(fish_complete "$s" "pemwright " "function pemwright; echo \$PEMWRIGHT_ACTIVE_HELP; end")"
    expect "fish: pemwright completion <TAB>" "$shells" \
        "$(fish_complete "$s" "pemwright completion " | cut -f1)"
    expect "fish: pemwright server --d" "--dnsName	DNS name for the certificate" \
        "$(fish_complete "$s" "pemwright server --d")"
    expect "fish: pemwright server --ca <TAB> gives file names" "$(lines ca.key ca.pem certs/ notes.txt)" \
        "$(fish_complete "$s" "pemwright server --ca ")"
    expect "fish: pemwright server --ca=c completes the value" "$(lines --ca=ca.key --ca=ca.pem --ca=certs/)" \
        "$(fish_complete "$s" "pemwright server --ca=c")"
    expect "fish: pemwright help s" "server	Create server certificate" "$(fish_complete "$s" "pemwright help s")"
    expect "fish: nothing for pemwright x, not even file names" "" "$(fish_complete "$s" "pemwright x")"

    expect "fish --no-descriptions: names only" "$commands" \
        "$(fish_complete "$work/script-nodesc.fish" "pemwright ")"
    expect "fish --no-descriptions: asks with __completeNoDesc" "pemwright [__completeNoDesc] []" "$(last_call)"

    # fish itself puts the wrapped command's name in the line it completes.
    expect "fish: another name for the program" "server	Create server certificate" \
        "$(fish_complete "$s" "pw ser" "complete -c pw -w pemwright")"
    expect "fish: a path to the program" "server	Create server certificate" \
        "$(fish_complete "$s" "../bin/pemwright ser")"
    expect "fish: ... runs the program by that path" "../bin/pemwright [__complete] [ser]" "$(last_call)"

    # Every word whole, a quoted line feed too; one request per TAB.
    fish_complete "$s" 'pemwright server -n "a
b" --d' > /dev/null
    expect "fish: a quoted line feed stays in its word" "pemwright [__complete] [server] [-n] [a<LF>b] [--d]" \
        "$(last_call)"
    local before
    before=$(calls)
    fish_complete "$s" "pemwright ser" > /dev/null
    expect "fish: one request for a TAB with candidates" 1 $(( $(calls) - before ))
    before=$(calls)
    fish_complete "$s" "pemwright server --ca " > /dev/null
    expect "fish: one request for a TAB with file names" 1 $(( $(calls) - before ))

    # The program word from the home directory, and from a user's.
    : > "$work/calls.log"
    fish_complete "$s" "~/bin/pemwright ser" "set HOME $work/home" > /dev/null
    expect "fish: ~/ in the program word" "$work/home/bin/pemwright [__complete] [ser]" "$(last_call)"
    : > "$work/calls.log"
    fish_complete "$s" "~root/$from_root/pemwright ser" > /dev/null
    expect "fish: ~user in the program word" "$root_home/$from_root/pemwright [__complete] [ser]" "$(last_call)"

    # File names: fish's own, quoted as fish needs.
    if command -v python3 > /dev/null; then
        fish_tty "" $'pemwright server --ca ../odd/nl\t' > /dev/null
        expect "fish tty: a file name with a line feed" "../odd/nl"$'\n'"x.pem" "$(last_word fish "$(tty_buffer)")"
        BIN=$work/canned CANNED='../odd\n:16' fish_tty "" $'pemwright \t' > /dev/null
        expect "fish tty: directive 16, a directory name with a line feed" "d"$'\n'"ir/" \
            "$(last_word fish "$(tty_buffer)")"
        DIR=$work/odd BIN=$work/canned CANNED='pem\n:8' fish_tty "" $'pemwright n\t' > /dev/null
        expect "fish tty: directive 8, a file name with a line feed" "nl"$'\n'"x.pem" \
            "$(last_word fish "$(tty_buffer)")"
    else
        echo "SKIP fish in a terminal: python3 is not installed"
    fi

    # Many file names, and long words.
    mkdir -p "$work/many"
    (cd "$work/many" && seq -f 'f%05g.pem' 30000 | xargs touch)
    expect "fish: 30,000 file names" 30000 "$(DIR=$work/many fish_complete "$s" "pemwright server --ca " | wc -l)"
    expect "fish: a 20,000-character word before the cursor" "--dnsName	DNS name for the certificate" \
        "$(cd "$work/files" && PATH=$work/bin:$PATH LONG_WORD=$long_word timeout 20 fish --no-config \
            -c "source $s; complete -C \"pemwright server -n \$LONG_WORD --d\"")"
    expect "fish: ... reaches the program whole" "yes" \
        "$([[ $(last_call) == "pemwright [__complete] [server] [-n] [$long_word] [--d]" ]] && echo yes || echo no)"

    rm -f "$work/trace"
    BASH_COMP_DEBUG_FILE=$work/trace fish_complete "$s" "pemwright ser" > /dev/null
    expect_line "fish: trace names the request" "pemwright completion: request: pemwright __complete 'ser'" \
        "$(cat "$work/trace" 2>/dev/null)"

    local -x BIN=$work/canned
    expect "fish: directive 1 ignores the candidates" "" "$(CANNED='abc\n:1' fish_complete "$s" "pemwright a")"
    expect "fish: directive 2 gives a second, longer entry so that no space follows" "$(lines abc abc.)" \
        "$(CANNED='abc\n:2' fish_complete "$s" "pemwright a")"
    expect "fish: directive 8 filters by extension" "$(lines ca.pem certs/)" \
        "$(CANNED='pem\ncrt\n:8' fish_complete "$s" "pemwright ")"
    expect "fish: directive 16 gives directories" "certs/" "$(CANNED=':16' fish_complete "$s" "pemwright ")"
    expect "fish: directive 16 inside a directory" "inner/" \
        "$(CANNED='certs\n:16' fish_complete "$s" "pemwright ")"
    expect "fish: directive 32 keeps the order" "$(lines b a)" \
        "$(CANNED='b\na\n:36' fish_complete "$s" "pemwright ")"
    expect "fish: without 32 fish sorts" "$(lines a b)" "$(CANNED='b\na\n:4' fish_complete "$s" "pemwright ")"
}

run_bash
run_zsh
run_fish
if (( failures > 0 )); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
