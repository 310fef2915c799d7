#!/bin/bash
# Installs the build into a staging directory and checks that bash (through
# bash-completion's on-demand loading), zsh and fish complete pemwright from
# the installed scripts alone: the shells are pointed at the staging prefix
# the way a system points them at /usr (XDG_DATA_DIRS, zsh's fpath), and no
# script is sourced by hand. A shell that is not installed is skipped with a
# note.
#
#   completions.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stage.sh"
[[ $# == 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
stage "$1"
mkdir -p "$work/home" "$work/files"
# Nothing from the user's own set-up, and the staged program first on PATH.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_DATA_DIRS=$usr/share:/usr/share PATH=$usr/bin:$PATH
unset BASH_COMPLETION_USER_DIR BASH_COMP_DEBUG_FILE

# ---------------------------------------------------------------- bash
# The start-up file holds what a user's .bashrc holds on Debian: it loads
# bash-completion, nothing of pemwright.
cat > "$work/bashrc" <<'RC'
PS1='PROMPT> '
bind 'set bell-style none'
bind 'set completion-query-items 0'
bind 'set page-completions off'
source /usr/share/bash-completion/bash_completion
bind -x '"\C-t": printf "BUFFER:%s\nMARK\n" "$READLINE_LINE"'
RC

bash_tab()
{
    (cd "$work/files" && COLUMNS=200 python3 "$here/bash_tab.py" "$work/bashrc" "$@")
}

run_bash()
{
    if [[ ! -r /usr/share/bash-completion/bash_completion ]]; then
        echo "SKIP bash: the bash-completion package is not installed"
        return
    fi
    expect "bash: pemwright ser<TAB>" "BUFFER:pemwright server " "$(bash_tab "pemwright ser" 1)"
    # --c is the start of --ca and of --commonName: the second TAB lists both,
    # with their descriptions.
    expect "bash: pemwright server --c<TAB><TAB>" "$(printf '%s\n' \
        "--ca (Path to the Certificate Authority (CA))" \
        "--commonName (Common Name (CN) of the certificate Subject)" \
        "BUFFER:pemwright server --c")" \
        "$(bash_tab "pemwright server --c" 2 | sed -E 's/  +--/\n--/g; s/  +[(]/ (/g')"
    expect "bash: pemwright server --ca<TAB>" "BUFFER:pemwright server --ca " "$(bash_tab "pemwright server --ca" 1)"
    # bash-completion looks only under the directories of XDG_DATA_DIRS.
    expect "bash: not found when XDG_DATA_DIRS lacks the prefix" "BUFFER:pemwright ser" \
        "$(XDG_DATA_DIRS=/usr/share bash_tab "pemwright ser" 1)"
}

# ---------------------------------------------------------------- zsh
# An interactive zsh with compinit run as a user's .zshrc runs it, and the
# staged vendor-completions directory in fpath as a system's zsh has
# /usr/share/zsh/vendor-completions (or as a user adds it for another
# prefix).
# zsh_complete LINE [FPATH]: with FPATH (default: the staged directory)
# before zsh's own fpath.
zsh_complete()
{
    local dirs=${2-$usr/share/zsh/vendor-completions}
    rm -f "$work/zsh.out" "$work/zsh.dump"
    (cd "$work/files" && timeout 20 zsh -f "$here/../zsh_tab.zsh" "$work/zsh.out" \
        "fpath=($dirs \$fpath); autoload -U compinit; compinit -u -d $work/zsh.dump" "$1")
}

run_zsh()
{
    if ! command -v zsh > /dev/null; then
        echo "SKIP zsh: not installed"
        return
    fi
    expect "zsh: pemwright ser<TAB>" "BUFFER:pemwright server " "$(zsh_complete "pemwright ser")"
    expect "zsh: pemwright server --c<TAB> lists --ca" "$(printf '%s\n' "BUFFER:pemwright server --c" \
        "--ca          -- Path to the Certificate Authority (CA)" \
        "--commonName  -- Common Name (CN) of the certificate Subject")" \
        "$(zsh_complete "pemwright server --c")"
    # Only the directories of fpath count.
    expect "zsh: not found without the directory in fpath" "BUFFER:pemwright ser" \
        "$(zsh_complete "pemwright ser" "")"
}

# ---------------------------------------------------------------- fish
# fish finds vendor completions under each directory of XDG_DATA_DIRS.
# fish_complete LINE [SETUP]
fish_complete()
{
    (cd "$work/files" && timeout 20 fish -c "${2-true}; complete -C '$1'")
}

run_fish()
{
    if ! command -v fish > /dev/null; then
        echo "SKIP fish: not installed"
        return
    fi
    expect "fish: pemwright ser<TAB>" "server	Create server certificate" "$(fish_complete "pemwright ser")"
    expect "fish: pemwright server --c<TAB>" "$(printf '%s\n' "--ca	Path to the Certificate Authority (CA)" \
        "--commonName	Common Name (CN) of the certificate Subject")" "$(fish_complete "pemwright server --c")"
    # Without XDG_DATA_DIRS fish looks only in its own vendor directory, so a
    # prefix other than /usr needs the variable or fish_complete_path.
    expect "fish: not found without XDG_DATA_DIRS" "" "$(unset XDG_DATA_DIRS; fish_complete "pemwright ser")"
    expect "fish: found through fish_complete_path" "server	Create server certificate" \
        "$(unset XDG_DATA_DIRS
           fish_complete "pemwright ser" "set -p fish_complete_path $usr/share/fish/vendor_completions.d")"
}

run_bash
run_zsh
run_fish
finish
