#!/usr/bin/env bash
# Runs one test process with a HOME, TMPDIR and working folder of its own,
# so that no test sees another's diagnostic files or a stray "zq.json".
set -u
base="${ZQ_TEST_SCRATCH:-${TMPDIR:-/tmp}}"
mkdir -p "$base"
dir=$(mktemp -d "$base/zqtest.XXXXXX") || exit 1
mkdir -p "$dir/home" "$dir/tmp" "$dir/work"
cleanup() { rm -rf "$dir"; }
trap cleanup EXIT
cd "$dir/work" || exit 1
HOME="$dir/home" TMPDIR="$dir/tmp" "$@"
