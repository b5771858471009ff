#!/usr/bin/env bash
# Runs the sample model of a build through the test host.
set -euo pipefail
build=$1
"$build/tools/m4r_run/m4r_run" --plugin "$build/libzq_m4r.so" --sample
