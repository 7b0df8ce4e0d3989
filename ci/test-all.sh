#!/bin/bash
# The test command: builds every target (native, sanitizers, Windows x86 and
# x64 under Wine) and runs the whole suite on each, then every step of
# ci/steps (fuzzing, benchmarks, the install with its packages and examples).
# The summary gives each phase's wall time in seconds, to keep CI in budget.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
status=0
summary=()

# Wall time since the mark, in seconds with one decimal.
now() { local t=${EPOCHREALTIME/[,.]/}; echo "${t:0:-3}"; }  # ms
mark() { mark_ms=$(now); }
since() { local d=$(( $(now) - mark_ms )); printf '%d.%d' $((d / 1000)) $((d % 1000 / 100)); }
started_ms=$(now)

mark
if ! bash ci/install-deps.sh; then echo "ci/install-deps.sh failed after $(since) s" >&2; exit 1; fi
summary+=("install-deps: $(since) s")
source ci/builds.sh
# Most of the suite's time is spent waiting on timers, not on the CPU: the
# end-to-end cases that run the whole retransmission schedule out take 10 s
# each, eight of them. Eight tests side by side, even on 2 CPUs.
test_jobs=$(( ci_jobs > 8 ? ci_jobs : 8 ))

run_target() {  # name [label regex: only these tests run, only what they run is built]
  local name=$1 label=${2:-} times="" result=FAILED ctest_args=() targets=()
  local dir="$root/build/$name"
  echo "=== $name: configure and build"
  mark
  if ci_configure "$name" -DQELC_BUILD_TESTS=ON; then
    times="configure $(since) s"; mark
    if [ -n "$label" ]; then
      ctest_args=(-L "$label")
      # Nothing found, or a test that runs a script: the whole build.
      mapfile -t targets < <(ci_label_targets "$name" "$label" || true)
      [ ${#targets[@]} -eq 0 ] || [ -n "${targets[0]}" ] || targets=()
      [ ${#targets[@]} -eq 0 ] || echo "=== $name: building only what the tests labelled $label run: ${targets[*]}"
    fi
    if cmake --build "$dir" -j "$ci_jobs" ${targets[@]+--target "${targets[@]}"}; then
      times+=", build $(since) s"; mark
      echo "=== $name: test"
      # Wine's start-up is CPU-bound: on a small machine eight at once have
      # made a Windows test fail to start; Wine gets one test per CPU.
      local jobs=$test_jobs
      case $name in mingw-*) jobs=$ci_jobs ;; esac
      if (cd "$dir" && ctest --output-on-failure -j "$jobs" ${ctest_args[@]+"${ctest_args[@]}"}); then result=passed; fi
      times+=", test $(since) s"
      # The summary is what a truncated log keeps: it names what failed.
      local failed="$dir/Testing/Temporary/LastTestsFailed.log"
      [ $result = passed ] || [ ! -s "$failed" ] || times+=" ($(cut -d: -f2- "$failed" | paste -sd' ') failed)"
    else
      times+=", build failed after $(since) s"
    fi
  else
    times="configure failed after $(since) s"
  fi
  summary+=("$name: $result; $times")
  [ $result = passed ] || status=1
}

mkdir -p build
run_target native
run_target asan-ubsan
# Only the concurrency tests run under TSan: the other programs are not built.
run_target tsan concurrency
# The Windows end-to-end tests start the native STUN server built above.
run_target mingw-x64
run_target mingw-x86

for step in "$root"/ci/steps/*.sh; do
  [ -e "$step" ] || continue
  name=$(basename "$step")
  echo "=== $name"
  mark
  if bash "$step"; then result=passed; else result=FAILED; status=1; fi
  summary+=("$name: $result; $(since) s")
done

echo "=== summary (wall time in seconds, $(nproc) CPUs, $ci_jobs build jobs, $test_jobs test jobs)"
printf '%s\n' "${summary[@]}"
mark_ms=$started_ms
echo "total: $(since) s"
exit $status
