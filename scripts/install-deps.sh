#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need (Debian).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
# The AArch64 suite needs the arm64 builds of the libraries we link.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake git pkg-config binutils \
  nlohmann-json3-dev libfmt-dev libflatbuffers-dev flatbuffers-compiler libssl-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang libclang-rt-14-dev \
  g++-aarch64-linux-gnu qemu-user \
  libfmt-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libflatbuffers-dev:arm64 \
  libssl-dev:arm64 \
  libspdlog-dev libopenblas-dev libxnnpack-dev libgemmlowp-dev \
  </dev/null
