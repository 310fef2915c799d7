# Sourced by the install checks: installs the build BUILD_DIR with DESTDIR
# into a fresh staging directory, removed on exit, under the prefix /usr.
#   stage BUILD_DIR    sets $work (scratch), $stage (the DESTDIR) and $usr ($stage/usr)
stage()
{
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    stage=$work/stage
    usr=$stage/usr
    if ! DESTDIR=$stage cmake --install "$1" --prefix /usr > "$work/install.log" 2>&1; then
        echo "FAIL cmake --install $1"
        sed 's/^/       /' "$work/install.log"
        exit 1
    fi
}

failures=0
# expect NAME EXPECTED ACTUAL: compares two texts, lines joined by line feeds.
expect()
{
    if [[ $2 == "$3" ]]; then
        echo "ok   $1"
    else
        echo "FAIL $1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/       /'
        failures=$((failures + 1))
    fi
}

# expect_line NAME LINE TEXT: TEXT has LINE as one of its lines.
expect_line()
{
    if grep -qxF -- "$2" <<< "$3"; then
        echo "ok   $1"
    else
        echo "FAIL $1: no line \"$2\""
        failures=$((failures + 1))
    fi
}

finish()
{
    if (( failures > 0 )); then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}
