#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (fuzz/*_fuzz.cpp) against the client library.
#
#   fuzz/run.sh build                  build every target
#   fuzz/run.sh run [target...]        build, then run each for FUZZ_SECONDS (default 60)
#   fuzz/run.sh smoke [target...]      build, then run each for FUZZ_SMOKE_SECONDS (default 5)
#   fuzz/run.sh repro target file...   run a target once over the given inputs
#
# Settings: CXX (clang++), FUZZ_SRC (the library's sources, src/client), FUZZ_BUILD (build/fuzz),
# FUZZ_JOBS (targets run at once: 1, or 2 at most), FUZZ_SECONDS, FUZZ_SMOKE_SECONDS. New inputs go
# to $FUZZ_BUILD/corpus/<target>; the seeds in fuzz/corpus/<target> are only read. Crashes, hangs
# and leaks are written to $FUZZ_BUILD/artifacts/<target> and make the script exit non-zero.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CXX=${CXX:-clang++}
BUILD=${FUZZ_BUILD:-$ROOT/build/fuzz}
JOBS=${FUZZ_JOBS:-1}
(( JOBS > 2 )) && JOBS=2
(( JOBS < 1 )) && JOBS=1
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
SRC=${FUZZ_SRC:-$ROOT/src/client}
CXXFLAGS="-std=c++20 -O1 -g $SAN -I$SRC ${FUZZ_CXXFLAGS:-}"

all_targets() {
    for f in "$ROOT"/fuzz/*_fuzz.cpp; do basename "$f" .cpp; done
}

# The library, compiled once for every target; rebuilt when a source is newer than its object.
build_library() {
    mkdir -p "$BUILD/obj"
    local objs=() src obj rel
    while IFS= read -r src; do
        # Objects mirror the source tree: two files of one name in different layers stay apart.
        rel=${src#"$SRC"/}
        obj="$BUILD/obj/${rel%.cpp}.o"
        mkdir -p "$(dirname "$obj")"
        if [[ ! -f "$obj" || "$src" -nt "$obj" || -n "$(find "$SRC" -name '*.hpp' -newer "$obj" -print -quit)" ]]; then
            # A source that does not compile is left out: only the targets that need it fail to link.
            if ! "$CXX" $CXXFLAGS -fsanitize=fuzzer-no-link -c "$src" -o "$obj"; then
                echo "warning: $src does not compile; left out of the library" >&2
                rm -f "$obj"
                continue
            fi
        fi
        objs+=("$obj")
    done < <(find "$SRC" -name '*.cpp' | sort)
    # Objects of sources that are gone must not linger.
    while IFS= read -r obj; do
        rel=${obj#"$BUILD"/obj/}
        [[ -f "$SRC/${rel%.o}.cpp" ]] || rm -f "$obj"
    done < <(find "$BUILD/obj" -name '*.o')
    rm -f "$BUILD/libldapc_fuzz.a"
    ar rcs "$BUILD/libldapc_fuzz.a" "${objs[@]}"
}

build_target() {
    local t=$1
    "$CXX" $CXXFLAGS -fsanitize=fuzzer "$ROOT/fuzz/$t.cpp" "$BUILD/libldapc_fuzz.a" -lsasl2 -lssl -lcrypto -lpthread \
        -o "$BUILD/$t"
}

# Builds the given targets; BUILT lists those that built, and the rest count as failures.
BUILT=()
BUILD_FAILED=0
build() {
    build_library
    local t
    for t in "$@"; do
        if [[ ! -f "$ROOT/fuzz/$t.cpp" ]]; then
            echo "no such target: $t" >&2
            BUILD_FAILED=1
        elif build_target "$t"; then
            BUILT+=("$t")
        else
            echo "error: $t does not build" >&2
            BUILD_FAILED=1
        fi
    done
}

# Runs one target for $2 seconds; returns non-zero when it found a crash.
run_one() {
    local t=$1 seconds=$2
    mkdir -p "$BUILD/corpus/$t" "$BUILD/artifacts/$t" "$ROOT/fuzz/corpus/$t"
    local dict=()
    [[ -f "$ROOT/fuzz/$t.dict" ]] && dict=(-dict="$ROOT/fuzz/$t.dict")
    echo "== $t: ${seconds}s (log: $BUILD/$t.log)"
    local rc=0
    "$BUILD/$t" "$BUILD/corpus/$t" "$ROOT/fuzz/corpus/$t" "${dict[@]}" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$t/" >"$BUILD/$t.log" 2>&1 || rc=$?
    grep -E '^#[0-9]+[[:space:]]+DONE' "$BUILD/$t.log" | tail -1 | sed "s/^/$t: /" || true
    if (( rc != 0 )); then
        echo "$t: FAILED (exit $rc); see $BUILD/$t.log and $BUILD/artifacts/$t/"
        grep -E 'ERROR|SUMMARY|runtime error' "$BUILD/$t.log" | head -5 || true
    fi
    return $rc
}

run_all() {
    local seconds=$1; shift
    local targets=("$@") failed=0 pids=() names=() i
    for t in "${targets[@]}"; do
        run_one "$t" "$seconds" &
        pids+=($!)
        names+=("$t")
        if (( ${#pids[@]} >= JOBS )); then
            wait "${pids[0]}" || failed=1
            pids=("${pids[@]:1}")
        fi
    done
    for i in "${pids[@]}"; do wait "$i" || failed=1; done
    return $failed
}

cmd=${1:-run}
shift || true
case "$cmd" in
    build|run|smoke)
        mapfile -t targets < <(if (( $# )); then printf '%s\n' "$@"; else all_targets; fi)
        build "${targets[@]}"
        status=$BUILD_FAILED
        if [[ $cmd != build && ${#BUILT[@]} -gt 0 ]]; then
            if [[ $cmd == run ]]; then secs=${FUZZ_SECONDS:-60}; else secs=${FUZZ_SMOKE_SECONDS:-5}; fi
            run_all "$secs" "${BUILT[@]}" || status=1
        fi
        exit $status
        ;;
    repro)
        t=$1; shift
        build "$t"
        (( BUILD_FAILED == 0 )) || exit 1
        exec "$BUILD/$t" -runs=1 "$@"
        ;;
    *)
        echo "usage: $0 build|run|smoke|repro [target...]" >&2
        exit 2
        ;;
esac
