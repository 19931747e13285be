#!/usr/bin/env bash
# Every program of the suite answers --version and --help, and words a
# missing value and a value out of range alike, with exit code 2.
#   command_lines_test.sh VERSION CVSIM NAME=PATH...
set -u
version=$1
cvsim=$2
shift 2
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect NAME WANT_STATUS WANT_TEXT COMMAND...: the status and a line of the output.
expect() {
  local name=$1 want_status=$2 want_text=$3
  shift 3
  local out status
  out=$("$@" 2>&1)
  status=$?
  [ "$status" -eq "$want_status" ] || fail "$name: '$*' exited $status, not $want_status: $out"
  grep -qF -- "$want_text" <<<"$out" || fail "$name: '$*' printed no line with \"$want_text\": $out"
}

# The option of each program that takes a bounded number, and a value outside its range.
declare -A option=([cvframe]=--port [cvfx]=--volume [cvtile]=--lat [cvstation]=--log-level [link_bench]=--pause-ms
                  [cvcues]=--noise-seconds [cvatis]=--log-level [cvvoiced]=--port
                  [cvlink]=--log-level [cvdesk]=--log-level
                  [cvxpdr]=--log-level [cvguard]=--log-level [cvcontrol]=--log-level [cvpanel]=--log-level)
declare -A outside=([cvframe]=0 [cvfx]=101 [cvtile]=90 [cvstation]=10 [link_bench]=-1 [cvcues]=61 [cvatis]=10 [cvvoiced]=0 [cvlink]=10 [cvdesk]=10 [cvxpdr]=10 [cvguard]=10 [cvcontrol]=10 [cvpanel]=10)
declare -A range=([cvframe]="1 to 65535" [cvfx]="0 to 100" [cvtile]="-90 to 89" [cvstation]="0 to 9"
                  [link_bench]="0 to 3600000" [cvcues]="1 to 60" [cvatis]="0 to 9" [cvvoiced]="1 to 65535" [cvlink]="0 to 9" [cvdesk]="0 to 9" [cvxpdr]="0 to 9" [cvguard]="0 to 9" [cvcontrol]="0 to 9" [cvpanel]="0 to 9")

for pair in "$@"; do
  name=${pair%%=*}
  program=${pair#*=}
  expect "$name" 0 "$name $version" "$program" --version
  expect "$name" 0 "--help" "$program" --help
  opt=${option[$name]}
  expect "$name" 2 "$name: $opt: Value ${outside[$name]} not in range ${range[$name]}" \
    "$program" "$opt" "${outside[$name]}"
  expect "$name" 2 "$name: $opt: 1 required" "$program" "$opt"
  expect "$name" 2 "Run with --help for more information." "$program" "$opt"
  # (a program with required options names the first one missing instead)
  expect "$name" 2 "Run with --help for more information." "$program" --no-such-option
done

expect cvsim 0 "cvsim $version" bash "$cvsim" --version
expect cvsim 0 "--version" bash "$cvsim" --help

[ "$failures" -eq 0 ] && echo "every program answers alike"
exit $((failures > 0))
