#!/usr/bin/env bash
# Starts the desktop application from the build folder given as $1.
set -euo pipefail
build=${1:-build}
app="$build/qt/nimbrel"
if [ ! -x "$app" ]; then
  echo "The engine and its tests are built, but the desktop application is not there yet."
  echo "Run 'make test' to exercise what exists so far."
  exit 0
fi
exec "$app"
