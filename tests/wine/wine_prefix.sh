#!/usr/bin/env bash
# The test suite's own Wine prefix: made once in the build tree, then served by one wineserver
# for the whole run, ended through this prefix only.
#   wine_prefix.sh start|stop PREFIX
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all LC_ALL=C
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=/usr/lib/wine/wineserver

case $action in
start)
    if [ ! -f "$WINEPREFIX/.adaptervalue-ready" ]; then
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        "$wine" wineboot -i </dev/null >/dev/null 2>&1
        # Dialogs really run without an X server; a crash ends the process instead of
        # waiting in a debugger.
        "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
        "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
            /v Debugger /d 'no-such-debugger.exe' /f >/dev/null
        "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
            /v Auto /d 1 /f >/dev/null
        "$server" -k || true
        "$server" -w || true
        touch "$WINEPREFIX/.adaptervalue-ready"
    fi
    # Detached from our output, or whoever reads it would wait for the server to end.
    "$server" -p </dev/null >/dev/null 2>&1
    # The prefix's own services start with the first program; they outlive it, so they too
    # must not hold the output of a test.
    "$wine" reg query 'HKCU\Software\Wine\Drivers' </dev/null >/dev/null 2>&1
    ;;
stop)
    "$server" -k || true
    ;;
*)
    echo "usage: wine_prefix.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
