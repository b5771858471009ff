#!/usr/bin/env bash
# The main job: install, build, and run the sample model through the test host.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DZQ_BUILD_TESTS=OFF
"$top/scripts/run-sample.sh" "$top/build"
