#!/usr/bin/env bash
# Extra CI checks, run after scripts/test.sh:
#   0. every C++ source of ours follows .clang-format (scripts/format-check.sh);
#   1. the whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the whole test suite built with ThreadSanitizer;
#   3. every fuzz target (clang, libFuzzer) for a bounded time from its seeds
#      and kept findings;
#   4. the programs configured and built without the tests, as a packager builds them;
#   5. everything but the Windows builds in the Release configuration (-O3,
#      where the optimiser finds warnings the other builds do not) with
#      warnings as errors: a packager's Release build with the defaults is the
#      same build with warnings left as warnings;
#   6. the MIDI layer's lock annotations checked by clang (-Wthread-safety as
#      errors) on the targets that carry them, a build of a few files.
# The Qt window and the Windows cross builds are left out of these builds; the
# main test command covers them.
#
# Environment:
#   ORVA_CI_PREFIX        build folder prefix (default build-ci: build-ci-asan, ...)
#   ORVA_FUZZ_SECONDS     seconds per fuzz target (default 45)
#   ORVA_CI_JOBS          parallel jobs (default: number of processors)
#   ORVA_CI_STEPS         which steps to run (default "format asan tsan fuzz notests release locks")
# A fuzz finding fails the script; its input is left in <prefix>-fuzz/findings/
# and belongs, once fixed, in fuzz/regressions/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

prefix=${ORVA_CI_PREFIX:-build-ci}
fuzz_seconds=${ORVA_FUZZ_SECONDS:-45}
jobs=${ORVA_CI_JOBS:-$(nproc)}
steps=${ORVA_CI_STEPS:-"format asan tsan fuzz notests release locks"}

# Warnings are enforced by the main build; with the sanitizers the compiler
# reports uninitialised-use warnings inside the standard library that are not
# there, so these builds do not turn warnings into errors.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_BUILD_GUI=OFF -DORVA_BUILD_WINDOWS=OFF
        -DORVA_BUILD_BENCH=OFF -DORVA_WERROR=OFF -Wno-dev --no-warn-unused-cli)

section() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

run_suite() {
    local name=$1 dir=$2
    shift 2
    section "$name: configure and build"
    cmake -S . -B "$dir" "${common[@]}" "$@" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" --parallel "$jobs"
    section "$name: tests"
    # Tests labelled "long" repeat paths the others cover, thousands of times.
    ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 900 -LE long
}

for step in $steps; do
    case $step in
    format)
        section "every C++ source follows .clang-format"
        scripts/format-check.sh
        ;;
    asan)
        # Leaks are reported at exit of every test program.
        ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1} \
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
            run_suite "address and undefined behaviour" "$prefix-asan" "-DORVA_SANITIZE=address;undefined"
        ;;
    tsan)
        TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
            run_suite "threads" "$prefix-tsan" "-DORVA_SANITIZE=thread"
        ;;
    fuzz)
        dir="$prefix-fuzz"
        section "fuzz targets: configure and build"
        cmake -S . -B "$dir" "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DORVA_BUILD_FUZZ=ON "-DORVA_SANITIZE=address;undefined" \
            -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
            >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
        cmake --build "$dir" --parallel "$jobs" --target orva_fuzz_targets
        mkdir -p "$dir/findings"
        failed=()
        for exe in "$dir"/fuzz/fuzz_*; do
            [ -x "$exe" ] || continue
            target=${exe##*/fuzz_}
            case $target in *_replay) continue ;; esac
            work="$dir/corpus/$target"
            mkdir -p "$work"
            section "fuzz $target for ${fuzz_seconds}s"
            seeds=(fuzz/corpus/"$target")
            [ -d fuzz/regressions/"$target" ] && seeds+=(fuzz/regressions/"$target")
            if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
                 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                 "$exe" -max_total_time="$fuzz_seconds" -timeout=20 -rss_limit_mb=2048 \
                    -print_final_stats=1 -artifact_prefix="$dir/findings/$target-" \
                    "$work" "${seeds[@]}" >"$dir/$target.log" 2>&1; then
                tail -60 "$dir/$target.log"
                failed+=("$target")
            else
                grep -E '^stat::number_of_executed_units|^Done' "$dir/$target.log" || true
            fi
        done
        if ((${#failed[@]})); then
            echo "fuzz findings in: ${failed[*]} (inputs in $dir/findings)"
            exit 1
        fi
        ;;
    notests)
        dir="$prefix-notests"
        section "without tests: configure and build the programs"
        cmake -S . -B "$dir" "${common[@]}" -DORVA_BUILD_TESTS=OFF >"$dir.configure.log" 2>&1 || {
            cat "$dir.configure.log"; exit 1; }
        cmake --build "$dir" --parallel "$jobs" --target orva-updater q5-programmer orva-image orva-device
        ;;
    release)
        dir="$prefix-release"
        section "Release with warnings as errors: configure and build"
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVA_BUILD_WINDOWS=OFF -DORVA_WERROR=ON \
            >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
        cmake --build "$dir" --parallel "$jobs"
        ;;
    locks)
        dir="$prefix-locks"
        section "lock annotations (clang -Wthread-safety): configure and build"
        cmake -S . -B "$dir" "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DORVA_WERROR=ON >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
        cmake --build "$dir" --parallel "$jobs" --target orva_midi_table orva_midi_rawmidi platform_midi_table_tests
        ;;
    *)
        echo "unknown step: $step" >&2
        exit 2
        ;;
    esac
done
section "extra checks passed"
