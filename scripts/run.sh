#!/usr/bin/env bash
# Starts the product's main job. Until the application window exists, this
# says what it will start.
set -euo pipefail
build="${1:-build}"
if [ -x "$build/app/kova-recorder" ]; then
  exec "$build/app/kova-recorder"
fi
echo "Built. 'make run' will start the recorder application (app/) against the"
echo "stand-in service (tools/) once they exist; nothing to start yet."
