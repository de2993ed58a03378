#!/bin/sh
# Runs a program on a private session bus that activates no service of the machine.
exec dbus-run-session --config-file="$(dirname "$0")/private-session-bus.conf" -- "$@"
