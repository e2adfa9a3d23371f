#!/bin/sh
# Checks that tiltora-cli's manual page and bash completion know every option its --help names,
# so that a new option does not ship undocumented in the Debian package.
# Usage: check_cli_docs.sh TILTORA-CLI MANUAL-PAGE COMPLETION
set -eu
help=$("$1" --help 2>&1) || true
options=$(printf '%s\n' "$help" | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
[ -n "$options" ] || { echo "tiltora-cli --help names no option:"; printf '%s\n' "$help"; exit 1; }
manual=$(sed 's/\\-/-/g' "$2")
missing=0
for option in $options; do
    if ! printf '%s\n' "$manual" | grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)"; then
        echo "$2 does not name $option"
        missing=1
    fi
    if ! grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" "$3"; then
        echo "$3 does not complete $option"
        missing=1
    fi
done
exit $missing
