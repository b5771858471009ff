#!/usr/bin/env bash
# The main job: install, build, and run the sample models through the test host.
# With ZQ_STAND_IN=1 it also builds the plug-in with the stand-in platform
# inside and runs the device sample on its cards.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
if [ "${ZQ_STAND_IN:-0}" = 1 ]; then
  "$top/scripts/build.sh" "$top/build" -DZQ_BUILD_TESTS=ON -- zq_m4r m4r_run zq_m4r_stand_in
else
  "$top/scripts/build.sh" "$top/build" -DZQ_BUILD_TESTS=OFF
fi
"$top/scripts/run-sample.sh" "$top/build"
