#!/usr/bin/env bash
# Sets up everything and runs zorv on the built-in demo title, headless.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/demo -j "$(nproc)" --target zorv

DEMO=build/demo/demo-title/ZRVG_demo.wua
export SDL_AUDIO_DRIVER=dummy
exec build/demo/main/zorv --headless --data-dir build/demo/demo-data "$DEMO" "$@"
