#!/usr/bin/env bash
# Runs the system's main job on the embedded default. The service is not built yet.
set -euo pipefail
echo "brellocbackup: the service is not built yet; the libraries in $1 were built."
