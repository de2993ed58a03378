#!/bin/sh
# Runs a test program in a home of its own: HOME, the XDG folders and XDG_RUNTIME_DIR point into a
# temporary folder that is removed afterwards, so no test reads or changes the user's settings, data,
# caches or runtime sockets. The home's path holds a blank and a non-ASCII letter, as many users' do.
set -eu
base=$(mktemp -d "${TMPDIR:-/tmp}/velk-home-XXXXXX")
cleanup() {
    # A test may leave read-only folders behind (permission tests): make them removable first.
    chmod -R u+rwx "$base" 2>/dev/null || true
    rm -rf "$base"
}
trap cleanup EXIT
home="$base/home dir ü"
mkdir -p "$home/.config" "$home/.local/share" "$home/.local/state" "$home/.cache" "$home/Downloads"
mkdir -m 700 "$base/run"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" XDG_DOWNLOAD_DIR="$home/Downloads" \
    XDG_RUNTIME_DIR="$base/run"
status=0
"$@" || status=$?
exit $status
