#!/usr/bin/env bash
# Installs what is missing, builds, and runs the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh plain

echo
echo "Built the client library and its foundation."
echo "The bridge program (kvn_httpd) is not part of this build yet; this command will start it once it is."
