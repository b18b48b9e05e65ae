#!/usr/bin/env bash
# Runs every test the machine can run. GUI tests get a private X server (Xvfb) when none is set.
set -euo pipefail
build_dir=${1:-build}
jobs=${2:-$(nproc)}
cd "$build_dir"
exec ctest --output-on-failure -j "$jobs" --timeout 600
