#!/bin/bash
# Runs the script that takes the Debian package's name, version and changelog
# from the program's version line, for a table of version lines, with a
# stand-in program that prints each line. Every version must be one that
# dpkg accepts without a Debian revision.
#
#   deb_version.sh SOURCE_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stage.sh"
[[ $# == 1 ]] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
script=$1/cmake/debian_metadata.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# metadata LINE: the package name and version that the script takes from a
# program whose --version prints LINE, or "failed".
metadata()
{
    printf '#!/bin/sh\nprintf "%%s\\n" %q\n' "$1" > "$work/program"
    chmod +x "$work/program"
    rm -f "$work/package.cmake" "$work/changelog"
    cmake -DPROGRAM="$work/program" -DOUTPUT_DIR="$work" "-DMAINTAINER=A B <a@b.org>" -P "$script" \
        > /dev/null 2>&1 || { echo "failed"; return; }
    sed -nE 's/^set\(CPACK_PACKAGE_(NAME|VERSION) "(.*)"\)$/\2/p' "$work/package.cmake" | paste -sd ' '
}

revision=0123456789abcdef0123456789abcdef01234567
# line | expected "NAME VERSION"
table=(
    # A stamped text: date, seconds and the revision's first 12 digits.
    "pemwright version 2026.12.16-1797397573-$revision|pemwright 2026.12.16+1797397573+0123456789ab"
    # A packager's plain version stays as it is.
    "pemwright version 1.4.2|pemwright 1.4.2"
    # Hyphens need a Debian revision; there is none, so they become "+".
    "pemwright version 1.4.2-rc1|pemwright 1.4.2+rc1"
    # A version must start with a digit.
    "pemwright version v2_beta|pemwright 0~v2+beta"
    # Spaces are no part of a version either.
    "pemwright version 1.0 beta 2|pemwright 1.0+beta+2"
    # The name is the program's, whatever it is.
    "pw version 3|pw 3"
    # Not a version line at all.
    "pemwright 1.0|failed"
)
for row in "${table[@]}"; do
    line=${row%%|*}
    expected=${row#*|}
    actual=$(metadata "$line")
    expect "\"$line\" gives \"$expected\"" "$expected" "$actual"
    [[ $actual == failed ]] && continue
    version=${actual#* }
    expect "... which dpkg accepts as a version" "ok" \
        "$(dpkg --validate-version -- "$version" 2>&1 && echo ok)"
    expect "... and which the changelog entry carries" "${actual% *} ($version) unstable; urgency=medium" \
        "$(head -n 1 "$work/changelog")"
done

# The changelog is dated by the time in a stamped text.
metadata "pemwright version 2026.12.16-1797397573-$revision" > /dev/null
expect "the changelog entry is dated by the stamped time" \
    " -- A B <a@b.org>  Wed, 16 Dec 2026 05:06:13 +0000" "$(tail -n 1 "$work/changelog")"
finish
