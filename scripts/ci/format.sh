#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from what scripts/format would make of it.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/format --check
