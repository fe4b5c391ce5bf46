#!/bin/sh
# Runs a command on an X server of its own: a new Xvfb picks a free display itself and reports it
# (-displayfd), so commands started together never share a server or race for a display number.
# The server ends with the command; the command's exit status is this script's. A gtest listing
# needs no server and runs as it is.
#
#   run-on-own-xvfb.sh <command> [args...]
set -u

for arg in "$@"; do
    case "$arg" in
        --gtest_list_tests) exec "$@" ;;
    esac
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/own-xvfb.XXXXXX") || exit 1
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

# The server writes its display number and a newline to fd 3 once it accepts connections.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" \
    >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!

# Wait for the number, or for the server to fail.
tries=0
while :; do
    if grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; then break; fi
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "run-on-own-xvfb: Xvfb did not start:" >&2
        cat "$dir/xvfb.log" >&2
        xvfb_pid=
        cleanup
        exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
        echo "run-on-own-xvfb: Xvfb gave no display within 60 s" >&2
        cleanup
        exit 1
    fi
    sleep 0.1
done

DISPLAY=":$(head -n 1 "$dir/display")"
export DISPLAY
"$@"
status=$?
cleanup
exit "$status"
