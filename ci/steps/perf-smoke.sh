#!/bin/bash
# Builds the performance suite in Release and runs every figure very briefly.
# Timings are not judged here; a suite that crashes or hangs fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec timeout 600 python3 bench/run.py --smoke
