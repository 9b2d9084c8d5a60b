#!/usr/bin/env bash
# Starts the desktop application from the build folder given as $1.
set -euo pipefail
build=${1:-build}
app="$build/qt/nimbrel"
if [ ! -x "$app" ]; then
  echo "The desktop application was not built ($app is missing); see the build output above." >&2
  exit 1
fi
exec "$app"
