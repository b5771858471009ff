#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh DIR [cmake options...] [-- build targets...]
set -euo pipefail
dir=$1; shift
cfg=(); targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  cfg+=("$1"); shift
done
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZQ_JOBS:-$(nproc)}
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cfg[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi
