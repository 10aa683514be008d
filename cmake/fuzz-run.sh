#!/bin/sh
# fuzz-run.sh LOG WORK FUZZER [OPTIONS] [SEEDS...]: runs a libFuzzer target on the corpus folder WORK
# (made if missing; new inputs go there) and the seed folders, keeps its output in LOG (shown in
# full when it fails) and prints the coverage it reached.
log=$1 work=$2 fuzzer=$3
shift 3
mkdir -p "$(dirname "$log")" "$work"
"$fuzzer" "$work" "$@" >"$log" 2>&1
status=$?
[ $status -ne 0 ] && cat "$log"
grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1
exit $status
