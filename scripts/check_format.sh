#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format (the project's .clang-format)
# makes of it; `make format` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "formatting: $(git ls-files '*.cpp' '*.h' | wc -l) files checked"
