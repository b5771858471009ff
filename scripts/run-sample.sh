#!/usr/bin/env bash
# Runs the sample networks of a build through the test host: a small float32
# network and its 8-bit quantised twin.
set -euo pipefail
build=$1
run=("$build/tools/m4r_run/m4r_run" --plugin "$build/libzq_m4r.so")
for network in float q8; do
  echo "=== sample network: $network"
  "${run[@]}" --sample --network "$network" "$build/sample-$network.m4r"
done
