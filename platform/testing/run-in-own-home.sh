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
# Programs that read the account's home from the account database rather than from HOME (the login
# program the helper starts, ssh, sshd) find this home too: where nss_wrapper is installed, they read a
# copy of the database in which this user's home is the temporary one.
for lib in /usr/lib/*-linux-gnu/libnss_wrapper.so /usr/lib64/libnss_wrapper.so /usr/lib/libnss_wrapper.so; do
    [ -e "$lib" ] || continue
    uid=$(id -u)
    {
        awk -F: -v uid="$uid" '$3 != uid' /etc/passwd
        getent passwd "$uid" | awk -F: -v OFS=: -v home="$home" '{ $6 = home; print; exit }'
    } >"$base/passwd"
    { cat /etc/group; getent group $(id -G) | grep -v -x -F -f /etc/group || true; } >"$base/group"
    export NSS_WRAPPER_PASSWD="$base/passwd" NSS_WRAPPER_GROUP="$base/group" \
        LD_PRELOAD="$lib${LD_PRELOAD:+ $LD_PRELOAD}"
    # Passwords are read from the path /etc/shadow when they are asked for, which is the test sshd's own
    # file in its mount namespace.
    [ -r /etc/shadow ] && export NSS_WRAPPER_SHADOW=/etc/shadow
    # The preloaded library comes before the sanitizer's runtime, which is harmless here; the runtime
    # refuses the C library opened with RTLD_DEEPBIND, which the library need not do.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" NSS_WRAPPER_DISABLE_DEEPBIND=1
    break
done
# The desktop tools the tests drive (xdotool, gdbus) read window titles and answers in the locale's
# character set: without one set, as on a fresh machine or in a bare container, every non-ASCII letter
# would come back as "?". A UTF-8 locale set by the caller (the German run's) is kept.
case "$(locale charmap 2>/dev/null)" in
UTF-8) ;;
*) if [ -n "${LC_ALL:-}" ]; then export LC_ALL=C.UTF-8; else export LC_CTYPE=C.UTF-8; fi ;;
esac
status=0
"$@" || status=$?
exit $status
