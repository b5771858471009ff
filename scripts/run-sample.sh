#!/usr/bin/env bash
# Runs the sample networks of a build through the test host: a small float32
# network and its 8-bit quantised twin; with ZQ_STAND_IN=1 also the device
# sample on a TAVI card of the stand-in plug-in.
set -euo pipefail
build=$1
run=("$build/tools/m4r_run/m4r_run" --plugin "$build/libzq_m4r.so")
for network in float q8; do
  echo "=== sample network: $network"
  "${run[@]}" --sample --network "$network" "$build/sample-$network.m4r"
done
if [ "${ZQ_STAND_IN:-0}" = 1 ]; then
  echo "=== sample network: device, on the stand-in platform's TAVI #0"
  "$build/tools/m4r_run/m4r_run" --plugin "$build/libzq_m4r_stand_in.so" --status TAVI \
    --config '{"DEVICE":[{"DeviceType":"TAVI","DeviceMask":1}]}' \
    --sample --network device "$build/sample-device.m4r"
fi
