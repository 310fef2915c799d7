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

source "$here/../shell_checks.sh"

finish()
{
    if (( failures > 0 )); then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}
