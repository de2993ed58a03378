#!/bin/sh
# Runs a program on a session bus of its own, which ends with it.
exec dbus-run-session -- "$@"
