#!/bin/bash
# Installs the build into a staging directory and checks its manual pages:
# groff reads them without a warning, man shows them by name, each has its
# sections in order, every flag of the command's --help with its text, and
# the README's example commands.
#
#   man_pages.sh BUILD_DIR README
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stage.sh"
[[ $# == 2 ]] || { echo "usage: $0 BUILD_DIR README" >&2; exit 2; }
stage "$1"
readme=$2
program=$usr/bin/pemwright
export LC_ALL=C MANWIDTH=250 MANPAGER=cat PAGER=cat

# show PAGE: the page as man shows it, found by name under the staged prefix.
show()
{
    MANPATH=$usr/share/man timeout 20 man "$1" 2> "$work/man.err"
}

# The README's example commands: the lines of its first shell block that
# start a pemwright issuer, server or client command, with the lines they
# continue onto, without comments and trailing blanks.
examples=$(awk '/^```/ { if (/^```sh/) block++; next }
    block == 2 {
        line = $0; sub(/ *#.*$/, "", line); sub(/ +$/, "", line)
        if (line ~ /^pemwright (issuer|server|client) / || continued) { print line; continued = line ~ /\\$/ }
    }' "$readme")
expect "the README shows three example commands" 3 "$(grep -c '^pemwright' <<< "$examples")"

sections=$(printf '%s\n' NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO")
for words in "" client completion issuer server version; do
    page=pemwright${words:+-$words}
    file=$usr/share/man/man1/$page.1
    expect "$page: groff -man -ww reads it without a warning" "" "$(groff -man -ww -z "$file" 2>&1)"
    expect "$page: man -l shows it" 0 "$(timeout 20 man -l "$file" > /dev/null 2>&1; echo $?)"
    text=$(show "$page")
    expect "$page: man $page shows it, without a complaint" "0:" "$?:$(cat "$work/man.err")"
    expect "$page: sections in order" "$sections" \
        "$(grep -E '^[A-Z][A-Z ]+$' <<< "$text" | grep -vx COMMANDS)"

    # Every flag line of --help (own and global): names and type, then the usage.
    help=$("$program" $words --help)
    while IFS= read -r line; do
        names=$(sed -E 's/^ +//; s/   .*//' <<< "$line")
        usage=$(sed -E 's/^ +[^ ].*[^ ]   +//' <<< "$line")
        expect_line "$page: shows the flag $names" "       $names" "$text"
        expect_line "$page: ... with its text $usage" "              $usage" "$text"
    done < <(grep -E '^  +(-[a-z], )?--' <<< "$help")

    shown=$(sed -n '/^EXAMPLES$/,/^SEE ALSO$/p' <<< "$text" | sed -nE 's/^ {11}(pemwright |    -)/\1/p')
    expect "$page: the README's examples" "$examples" "$shown"
done

# The shell subcommands are described on the completion page, each with its
# flags.
text=$(show pemwright-completion)
for shell in bash fish powershell zsh; do
    expect "pemwright-completion: describes pemwright completion $shell" 1 \
        "$(grep -cE "^   pemwright completion $shell( \[flags\])?$" <<< "$text")"
done
expect "pemwright-completion: the no-descriptions flag of each" 4 \
    "$(grep -cxF -- "       --no-descriptions" <<< "$text")"
finish
