#!/usr/bin/env bash
# Builds Veltrox and runs every test: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the engine,
# proxy and program tests, and a 30-second run of every fuzz target. A
# compiler warning fails the first build. `scripts/test.sh --quick` runs only the first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

presets=(default asan)
[[ "${1:-}" == "--quick" ]] && presets=(default)

for preset in "${presets[@]}"; do
  echo "== ${preset}: configure and build" >&2
  # The optimised build is the one kept free of warnings; the sanitizers'
  # instrumentation makes GCC guess at more.
  werror=OFF
  [[ "$preset" == default ]] && werror=ON
  cmake --preset "$preset" -DVELTROX_WERROR=$werror >/dev/null
  cmake --build --preset "$preset"
  echo "== ${preset}: tests" >&2
  ctest --preset "$preset" -j2
done

if [[ "${1:-}" != "--quick" ]]; then
  echo "== tsan: the engine, proxy and program tests" >&2
  scripts/tsan.sh
  echo "== fuzz: 30 seconds per target" >&2
  scripts/fuzz.sh 30
fi
