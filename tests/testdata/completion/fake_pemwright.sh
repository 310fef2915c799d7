#!/bin/bash
# A stand-in for pemwright, for trying the completion scripts before the
# program answers completion requests itself. It answers "__complete" and
# "__completeNoDesc" requests for the command lines that
# tests/e2e/completion_shells.sh types, in the form the program uses: one
# candidate per line ("name<TAB>description", or the name alone without
# descriptions), then ":" and the directive, and a note on standard error
# that the scripts must ignore. "completion SHELL [--no-descriptions]" prints
# the script through the generator named by FAKE_PEMWRIGHT_GENERATOR.

commands=(
    "client	Create client certificate"
    "completion	Generate the autocompletion script for the specified shell"
    "help	Help about any command"
    "issuer	Issuer commands"
    "server	Create server certificate"
    "version	Print the version number of pemwright"
)
shells=(
    "bash	Generate the autocompletion script for bash"
    "fish	Generate the autocompletion script for fish"
    "powershell	Generate the autocompletion script for powershell"
    "zsh	Generate the autocompletion script for zsh"
)
# Flags of server: the inherited ones first, then its own, each in name order.
server_flags=(
    "--ca	Path to the Certificate Authority (CA)"
    "-c	Path to the Certificate Authority (CA)"
    "--commonName	Common Name (CN) of the certificate Subject"
    "-n	Common Name (CN) of the certificate Subject"
    "--key	Path to the Certificate Authority (CA) key"
    "-k	Path to the Certificate Authority (CA) key"
    "--outputDir	Certificate output directory"
    "-o	Certificate output directory"
    "--dnsName	DNS name for the certificate"
    "-d	DNS name for the certificate"
    "--help	help for server"
    "-h	help for server"
    "--ip	IP addresses separated by commas"
    "-i	IP addresses separated by commas"
)

if [[ $1 == completion && -n $2 ]]; then
    exec "${FAKE_PEMWRIGHT_GENERATOR:?}" --print-script "$2" "${@:3}"
fi
if [[ $1 != __complete && $1 != __completeNoDesc ]]; then
    echo "fake pemwright: only completion requests are answered" >&2
    exit 1
fi
descriptions=1
[[ $1 == __completeNoDesc ]] && descriptions=0
shift
partial=${!#}
typed=("${@:1:$#-1}")

# Writes the entries of "$@" whose name begins with the partial word.
answer()
{
    local entry
    for entry in "$@"; do
        [[ $entry == "$partial"* ]] || continue
        if (( descriptions )); then
            printf '%s\n' "$entry"
        else
            printf '%s\n' "${entry%%$'\t'*}"
        fi
    done
}

directive=0
case "${typed[*]}" in
    "" | help)
        answer "${commands[@]}"
        directive=4
        ;;
    completion)
        answer "${shells[@]}"
        directive=4
        ;;
    server | "server "*)
        if [[ $partial == -*=* ]]; then
            directive=0  # a flag's value: the shell completes file names
        elif [[ $partial == -* ]]; then
            answer "${server_flags[@]}"
            directive=4
        fi
        ;;
    client | issuer | version)
        ;;
    *)
        echo "[Debug] [Error] unable to find a command for arguments: [${typed[*]}]" >&2
        ;;
esac
printf ':%d\n' "$directive"
echo "Completion ended with directive: (fake)" >&2
