#!/bin/bash
# Runs chosen CTest tests again and again while every core is kept busy,
# to find the tests whose answer depends on timing. Prints, for each test,
# how many of the runs passed, keeps the output of every failed run, and
# exits 1 when any run failed.
set -euo pipefail

usage() {
    cat << 'EOF'
usage: bash tools/repeat-tests.sh [-n RUNS] [-j LOAD] [-p PARALLEL] [--build-dir DIR]
                                  TEST_REGEX...
Runs the CTest tests whose names match any TEST_REGEX (as ctest -R takes
it) RUNS times (default 50), each time with one ctest run over all of them,
PARALLEL tests at a time (default 1), while LOAD busy-loop processes (default:
one per core, from nproc; 0 for none) keep every core busy. The load is a
plain shell loop per process, at normal priority, started before the first
run and stopped however the script ends. DIR is the build directory
(default: build). Prints "NAME: P/RUNS passed" for each test, with the
skips and failures, and exits 1 when any run failed (2 on a usage error);
the ctest output of every run in which something failed is kept as
DIR/repeat-tests/run-N.log.
EOF
}

RUNS=50
LOAD=$(nproc)
PARALLEL=1
BUILD=build
PATTERNS=()
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        -n) RUNS=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        -j) LOAD=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        -p) PARALLEL=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        --build-dir) BUILD=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        --) shift; PATTERNS+=("$@"); break ;;
        -*) usage >&2; exit 2 ;;
        *) PATTERNS+=("$1"); shift ;;
    esac
done
for number in "$RUNS" "$LOAD" "$PARALLEL"; do
    [[ "$number" =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
done
if [ ${#PATTERNS[@]} -eq 0 ] || [ "$RUNS" -eq 0 ] || [ "$PARALLEL" -eq 0 ] || [ -z "$BUILD" ]; then
    usage >&2
    exit 2
fi
[ -f "$BUILD/CTestTestfile.cmake" ] || {
    echo "repeat-tests.sh: $BUILD is no CTest build directory (build it with -DBRINDLECOT_TESTS=ON)" >&2
    exit 1
}

# Every test named once, in CTest's order, with its number: a name may hold
# spaces (a parameterised case's "  # GetParam() = ..."), so each run's
# results are read by number.
NAMES=()
declare -A NUMBER_OF SEEN
for pattern in "${PATTERNS[@]}"; do
    while IFS='|' read -r number name; do
        [ -n "${SEEN[$name]-}" ] && continue
        SEEN[$name]=1
        NAMES+=("$name")
        NUMBER_OF[$name]=$number
    done < <(ctest --test-dir "$BUILD" -N -R "$pattern" |
             sed -n 's/^ *Test *#\([0-9]*\): \(.*\)$/\1|\2/p')
done
[ ${#NAMES[@]} -gt 0 ] || { echo "repeat-tests.sh: no test matches ${PATTERNS[*]}" >&2; exit 1; }
# One regular expression that selects exactly these names.
SELECT=$(printf '%s\n' "${NAMES[@]}" | sed 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd '|')
SELECT="^($SELECT)\$"

KEPT="$BUILD/repeat-tests"
mkdir -p "$KEPT"
rm -f "$KEPT"/run-*.log
WORK=$(mktemp -d)
LOAD_PIDS=()
CTEST_PID=""
stop_load() {
    for pid in "${LOAD_PIDS[@]-}"; do
        [ -n "$pid" ] && kill "$pid" 2> /dev/null || true
    done
    for pid in "${LOAD_PIDS[@]-}"; do
        [ -n "$pid" ] && wait "$pid" 2> /dev/null || true
    done
    LOAD_PIDS=()
    rm -rf "$WORK"
}
# A signal ends the ctest run under way with every test it started (its
# process group, which is its own: see below), then the load.
on_signal() {
    if [ -n "$CTEST_PID" ]; then
        kill -TERM -- "-$CTEST_PID" 2> /dev/null || true
        wait "$CTEST_PID" 2> /dev/null || true
    fi
    exit "$1"
}
trap stop_load EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

for ((i = 0; i < LOAD; i++)); do
    (while :; do :; done) &
    LOAD_PIDS+=($!)
done
echo "${#NAMES[@]} tests, $RUNS runs, $PARALLEL at a time, $LOAD busy-loop processes on $(nproc) cores"

declare -A PASSED SKIPPED FAILED
for name in "${NAMES[@]}"; do
    PASSED[$name]=0
    SKIPPED[$name]=0
    FAILED[$name]=0
done
BAD_RUNS=0
for ((run = 1; run <= RUNS; run++)); do
    out="$WORK/run.log"
    # In a session of its own, so that its tests can be ended together; run
    # in the background, so that a signal reaches this script at once.
    setsid ctest --test-dir "$BUILD" -R "$SELECT" -j "$PARALLEL" --output-on-failure \
        > "$out" 2>&1 &
    CTEST_PID=$!
    wait "$CTEST_PID" || true
    CTEST_PID=""
    # "  3/12 Test #581: e2e_write_progress ......   Passed    0.91 sec": the
    # number, and the status after the last dot ("***Failed" read as Failed).
    declare -A STATUS=()
    while read -r number status; do
        STATUS[$number]=$status
    done < <(awk '/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
        n = $0; sub(/^ *[0-9]+\/[0-9]+ +Test +#/, "", n); sub(/:.*/, "", n)
        s = $0; sub(/ +[0-9.]+ sec.*$/, "", s); sub(/^.*[.] */, "", s); sub(/^[*]+/, "", s)
        print n, s
    }' "$out")
    failed=""
    missing=0
    for name in "${NAMES[@]}"; do
        status=${STATUS[${NUMBER_OF[$name]}]-}
        case "$status" in
            Passed) PASSED[$name]=$((PASSED[$name] + 1)) ;;
            Skipped) SKIPPED[$name]=$((SKIPPED[$name] + 1)) ;;
            "") FAILED[$name]=$((FAILED[$name] + 1)); missing=$((missing + 1)) ;;
            *) FAILED[$name]=$((FAILED[$name] + 1)); failed+=" $name($status)" ;;
        esac
    done
    [ "$missing" -gt 0 ] && failed+=" $missing tests did not run"
    if [ -n "$failed" ]; then
        BAD_RUNS=$((BAD_RUNS + 1))
        cp "$out" "$KEPT/run-$run.log"
        echo "run $run/$RUNS: failed:$failed; output in $KEPT/run-$run.log"
    else
        echo "run $run/$RUNS: passed"
    fi
done

for name in "${NAMES[@]}"; do
    line="$name: ${PASSED[$name]}/$RUNS passed"
    [ "${SKIPPED[$name]}" -gt 0 ] && line+=", ${SKIPPED[$name]} skipped"
    [ "${FAILED[$name]}" -gt 0 ] && line+=", ${FAILED[$name]} failed"
    echo "$line"
done
if [ "$BAD_RUNS" -gt 0 ]; then
    echo "$BAD_RUNS of $RUNS runs had a failure; their output is in $KEPT/run-N.log"
    exit 1
fi
