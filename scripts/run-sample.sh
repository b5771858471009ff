#!/usr/bin/env bash
# Runs the sample model of a build through the test host.
set -euo pipefail
build=$1
if [ -x "$build/tools/m4r_run" ]; then
  "$build/tools/m4r_run" --plugin "$build/libzq_m4r.so" --sample
else
  "$build/tools/zq_probe" "$build/libzq_m4r.so"
fi
