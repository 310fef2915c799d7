#!/bin/bash
# Installs the build into a staging directory and checks what lands there:
# every file with its mode, completion scripts equal to what the installed
# program prints, a working program, and its linking and hardening.
#
#   layout.sh BUILD_DIR LINKING
#
# LINKING says how the build links the program: "dynamic" (shared libcrypto,
# hardened: hardening-check must pass), "static" (static-PIE) or "plain"
# (neither checked: sanitizer and unoptimised builds).
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/stage.sh"
[[ $# == 2 ]] || { echo "usage: $0 BUILD_DIR dynamic|static|plain" >&2; exit 2; }
stage "$1"
linking=$2
program=$usr/bin/pemwright

expect "installed files and modes" "$(printf '%s\n' \
    "755 bin/pemwright" \
    "644 share/bash-completion/completions/pemwright" \
    "644 share/doc/pemwright/README.md" \
    "644 share/doc/pemwright/docs/compatibility.md" \
    "644 share/doc/pemwright/docs/completion.md" \
    "644 share/doc/pemwright/docs/development.md" \
    "644 share/doc/pemwright/docs/files.md" \
    "644 share/doc/pemwright/docs/key-generation.md" \
    "644 share/doc/pemwright/docs/platforms.md" \
    "644 share/doc/pemwright/docs/using-certificates.md" \
    "644 share/fish/vendor_completions.d/pemwright.fish" \
    "644 share/man/man1/pemwright-client.1" \
    "644 share/man/man1/pemwright-completion.1" \
    "644 share/man/man1/pemwright-issuer.1" \
    "644 share/man/man1/pemwright-server.1" \
    "644 share/man/man1/pemwright-version.1" \
    "644 share/man/man1/pemwright.1" \
    "644 share/zsh/vendor-completions/_pemwright")" \
    "$(cd "$usr" && find . -type f -printf '%m %P\n' | LC_ALL=C sort -k2)"
expect "directories are 755" "" "$(find "$usr" -type d ! -perm 755 -printf '%m %P\n')"

for pair in bash:bash-completion/completions/pemwright zsh:zsh/vendor-completions/_pemwright \
        fish:fish/vendor_completions.d/pemwright.fish; do
    shell=${pair%%:*}
    if cmp -s <("$program" completion "$shell") "$usr/share/${pair#*:}"; then
        expect "the $shell script is what the program prints" 0 0
    else
        expect "the $shell script is what the program prints" "same" "differs"
    fi
done

# The installed program works: a CA into a directory of its own.
mkdir "$work/out"
(umask 022 && "$program" issuer -n x -o "$work/out")
expect "pemwright issuer -n x -o DIR exits with 0" 0 $?
expect "... and writes the certificate 644, the key 600 and the lock file 444" \
    "$(printf '%s\n' "444 .pemwright.lock" "644 x.cert.pem" "600 x.key.pem")" \
    "$(cd "$work/out" && find . -type f -printf '%m %P\n' | sort -k2)"
expect "... a certificate that openssl reads" "subject=CN = x" \
    "$(openssl x509 -in "$work/out/x.cert.pem" -noout -subject 2>&1)"

elf_header=$(readelf --file-header --program-headers --dynamic "$program" 2>&1)
case $linking in
    dynamic)
        expect "position-independent (type DYN)" 1 "$(grep -c 'Type: *DYN' <<< "$elf_header")"
        expect "links libcrypto as a shared library" 1 \
            "$(grep -c 'Shared library: \[libcrypto\.so\.3\]' <<< "$elf_header")"
        ;;
    static)
        expect "position-independent (type DYN)" 1 "$(grep -c 'Type: *DYN' <<< "$elf_header")"
        expect "static-PIE: no program interpreter" 0 "$(grep -c 'Requesting program interpreter' <<< "$elf_header")"
        expect "... and no shared library" 0 "$(grep -c 'Shared library:' <<< "$elf_header")"
        ;;
    plain) ;;
    *) echo "unknown linking $linking" >&2; exit 2 ;;
esac

# hardening-check reads the dynamic symbol table, which a static-PIE
# program does not have; it is checked for the default build.
if [[ $linking == dynamic ]]; then
    if ! command -v hardening-check > /dev/null; then
        expect "hardening-check is installed (devscripts)" "yes" "no"
    else
        # Control-flow protection (CET) marks a program only when every
        # object in it is marked, the C library's start files included; a
        # C library built without it leaves the check nothing to find.
        cet=(--nocfprotection)
        start_files=$(${CXX:-c++} -print-file-name=Scrt1.o 2>/dev/null)
        if readelf -n "$start_files" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
            cet=()
        else
            echo "note: $start_files is not marked for CET; hardening-check runs with --nocfprotection"
        fi
        report=$(hardening-check "${cet[@]}" "$program" 2>&1)
        status=$?
        printf '%s\n' "$report" | sed 's/^/       /'
        expect "hardening-check passes" 0 $status
    fi
fi
finish
