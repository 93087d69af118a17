#!/bin/sh
# Starts or stops the one Wine server that a whole test run of the Windows build shares.
#   wine-session.sh start|stop      (WINEPREFIX and the rest come from the environment)
# A server that Wine starts by itself inherits the first program's output pipe and keeps it open
# for seconds after that program ends, so every test would wait for it. A server started here, with
# its output elsewhere, is found by every program of the run instead.
set -eu

stop_server() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
}

case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left from an interrupted run may hold other privileges than this run: start afresh.
    stop_server
    wineserver -p </dev/null >/dev/null 2>&1
    # The first program sets the prefix up when it is new (several seconds) and starts Wine's own
    # services, so that no test pays for either.
    wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: wine-session.sh start|stop" >&2
    exit 2
    ;;
esac
