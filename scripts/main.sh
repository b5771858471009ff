#!/usr/bin/env bash
# The main job: install, build, and run the sample models through the test host,
# then the device sample on the cards of the plug-in built with the stand-in
# platform inside (ZQ_STAND_IN=0 leaves the device run out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
if [ "${ZQ_STAND_IN:-1}" = 1 ]; then
  "$top/scripts/build.sh" "$top/build" -DZQ_BUILD_TESTS=ON -- zq_m4r m4r_run zq_m4r_stand_in
else
  "$top/scripts/build.sh" "$top/build" -DZQ_BUILD_TESTS=OFF
fi
ZQ_STAND_IN=${ZQ_STAND_IN:-1} "$top/scripts/run-sample.sh" "$top/build"
