#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on a copy of its
# committed seed corpus. Usage: run-fuzz.sh <fuzz build folder> <seconds each>
set -euo pipefail
BUILD=$1
SECONDS_EACH=${2:-10}
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
found=0
while IFS= read -r exe; do
  name=$(basename "$exe"); name=${name#fuzz_}
  work=$(mktemp -d)
  if [ -d "$ROOT/fuzz/corpus/$name" ]; then cp -r "$ROOT/fuzz/corpus/$name/." "$work/"; fi
  echo "fuzz: $name for ${SECONDS_EACH}s"
  if ! "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
        "$work" > "$BUILD/fuzz_$name.log" 2>&1; then
    tail -60 "$BUILD/fuzz_$name.log"
    echo "fuzz: $name FAILED" >&2
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$work"
  found=$((found + 1))
done < <(find "$BUILD" -maxdepth 3 -type f -name 'fuzz_*' -perm -u+x | sort)
echo "fuzz: $found targets ran clean"
