#!/bin/sh
# Runs a program on a private session bus with a real gnome-keyring whose new login collection is
# unlocked with a throwaway password on standard input (no prompter), in a temporary HOME. The daemon
# is ended by its pid: it would outlive the bus session otherwise.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache"
# The bus activates no service of the machine: the only keyring is the one started here.
config="$(cd "$(dirname "$0")/../../../tests/e2e/support" && pwd)/private-session-bus.conf"
status=0
dbus-run-session --config-file="$config" -- sh -c '
    printf "velk-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ $tries -gt 500 ] || ! kill -0 $daemon 2>/dev/null; then
            echo "gnome-keyring did not start" >&2
            kill $daemon 2>/dev/null || true
            exit 1
        fi
        sleep 0.02
    done
    status=0
    "$@" || status=$?
    kill $daemon 2>/dev/null || true
    wait $daemon 2>/dev/null || true
    exit $status
' sh "$@" || status=$?
exit $status
