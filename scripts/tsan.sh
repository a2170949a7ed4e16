#!/usr/bin/env bash
# Builds the engine, proxy and program tests with ThreadSanitizer and runs
# them; any race it reports fails the run. Known reports that are not ours
# are listed, each with its reason, in scripts/tsan.supp.
#   scripts/tsan.sh [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-*}
# binary[:tests it leaves out]. The table of HTTPS bodies up to 16 MiB moves
# gigabytes through the instrumented code and says nothing about threads that
# the other tests of the connection code do not; the optimised and ASan runs
# have it.
tests=(proxy/proxy_tests proxy/onward_certificate_tests engine/engine_tests
       "engine/engine_https_tests:HttpsBodiesTest.*" app/app_tests app/core_tests)
cmake --preset tsan >/dev/null
targets=()
for t in "${tests[@]}"; do targets+=("$(basename "${t%%:*}")"); done
cmake --build --preset tsan --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
failed=0
for entry in "${tests[@]}"; do
  t=${entry%%:*}
  left=""
  [[ "$entry" == *:* ]] && left=${entry#*:}
  echo "== tsan: $t" >&2
  # One process per binary: every test of it shares the threads it leaves.
  if ! "build-tsan/$t" --gtest_filter="$filter${left:+-$left}" --gtest_brief=1; then
    echo "tsan: $t failed" >&2
    failed=1
  fi
done
exit $failed
