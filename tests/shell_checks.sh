# Sourced by the shell-driven checks: the two comparisons they report with,
# and the count of failures that each script turns into its exit status.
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
        echo "FAIL $1: no line \"$2\" in:"
        printf '%s\n' "$3" | sed 's/^/       /'
        failures=$((failures + 1))
    fi
}
