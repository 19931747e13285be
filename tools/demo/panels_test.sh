#!/usr/bin/env bash
# The demo's panels under a private X server: without a desktop --panels
# stops at once; on one, the three windows open for their station, take his
# plugin's frames, and go when Enter is pressed or the radio panel is closed.
#   panels_test.sh SOURCE_DIR BIN_DIR
set -uo pipefail
src=${1:?usage: panels_test.sh SOURCE_DIR BIN_DIR}
bin=${2:?usage: panels_test.sh SOURCE_DIR BIN_DIR}
work=$(mktemp -d /tmp/cv-demo-panels.XXXXXX)
failures=0
xvfb= channel=
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local tries=$(($1 * 10)); shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# ---- no desktop: exit 2 with a message, before anything starts -------------------
for cmd in "$src/tools/demo.sh $bin --panels" "$src/cirrovox demo --panels"; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY $cmd 2>&1); rc=$?
  [ $rc -eq 2 ] || fail "$cmd without a desktop: exit $rc, not 2"
  grep -q "no desktop (DISPLAY and WAYLAND_DISPLAY are unset)" <<<"$out" || fail "$cmd: no clear message: $out"
  grep -q "==" <<<"$out" && fail "$cmd started something: $out"
done
out=$("$src/tools/demo.sh" "$bin" --panel 2>&1); rc=$?
[ $rc -eq 2 ] && grep -q 'unknown option "--panel"' <<<"$out" || fail "a misspelt option: exit $rc: $out"

source "$src/tools/demo/panels.sh"
cleanup() {
  panels_stop
  [ -n "$channel" ] && kill -TERM "$channel" 2>/dev/null && wait "$channel" 2>/dev/null
  [ -n "$xvfb" ] && kill -TERM "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  [ $failures -eq 0 ] && rm -rf "$work"
}
trap cleanup EXIT

# ---- waiting: Enter, or the radio panel gone (a stand-in process here) -----------
mkfifo "$work/keys"
exec 8<>"$work/keys"
sleep 30 & panels_pids=($!)
panels_wait <&8 >/dev/null & waiter=$!
sleep 0.6
kill -0 $waiter 2>/dev/null || fail "panels_wait returned with the panel open and no key"
echo >&8
wait_for 3 eval '! kill -0 $waiter 2>/dev/null' || fail "Enter did not end panels_wait"
kill "${panels_pids[0]}"; wait "${panels_pids[0]}" 2>/dev/null
sleep 0.5 & panels_pids=($!)
panels_wait <&8 >/dev/null & waiter=$!
wait_for 5 eval '! kill -0 $waiter 2>/dev/null' || fail "panels_wait went on after the radio panel had gone"
exec 8>&-
panels_pids=()

# ---- the three panels on a private X server ------------------------------------
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || { echo "SKIP: Xvfb or xdotool missing"; exit 0; }
Xvfb -displayfd 5 -nolisten tcp -screen 0 640x480x24 5>"$work/display" 2>"$work/xvfb.err" &
xvfb=$!
wait_for 10 test -s "$work/display" || { fail "Xvfb did not start: $(cat "$work/xvfb.err")"; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
# A block of free ports for the station (UDP 10600..10610, TCP 10601 and
# 10680..10682, plus the offset), claimed as the C++ tests claim theirs: a lock
# on the block's file, held while this script runs.
locks=${TMPDIR:-/tmp}/cirrovox-test-ports
mkdir -p "$locks"
offset=
for _ in $(seq 100); do
  o=$(( (RANDOM % 200 + 10) * 100 ))
  exec {lock}>"$locks/$o.lock"
  if flock -n "$lock"; then
    busy=$(ss -Hlun "( sport >= :$((10600 + o)) and sport <= :$((10610 + o)) )" 2>/dev/null;
           ss -Hltn "( sport = :$((10601 + o)) or ( sport >= :$((10680 + o)) and sport <= :$((10682 + o)) ) )" 2>/dev/null)
    [ -z "$busy" ] && { offset=$o; break; }
  fi
  exec {lock}>&-
done
[ -n "$offset" ] || { fail "no free ports"; exit 1; }

"$bin/cvchannel" --port 0 --bind 127.0.0.1 --channel "Flight=Strike package" >"$work/cvchannel.out" 2>&1 &
channel=$!
wait_for 5 grep -q "listening on" "$work/cvchannel.out" || { fail "cvchannel did not start"; exit 1; }
port=$(sed -n 's/^cvchannel: listening on //p' "$work/cvchannel.out")

panels_start "$bin" "$port" "$work/station" "$offset" >"$work/panels.out" || fail "panels_start: $(cat "$work/panels.out")"
for title in "CV VazizavoRidur" "CV Transponder" "CV Emergency"; do
  wait_for 15 xdotool search --name "$title" >/dev/null || fail "no window \"$title\""
done
logs=$work/station/Cirrovox/Log
plugin_log() { ls "$logs"/Cirrovox.log* 2>/dev/null | head -1; }
# The plugin forwards the module to the radio panel, which changes its face,
# and to the transponder; the panels' settings reach the plugin.
wait_for 15 grep -aq "New module DCS : F-15C" "$logs/CV_VazizavoRidur.log" ||
  fail "the radio panel did not take SET_MODEL: $(tail -5 "$logs/CV_VazizavoRidur.log" 2>&1)"
wait_for 10 grep -aq "SET_MODEL: F-15C" "$logs/CV_Transponder.log" || fail "the transponder did not take SET_MODEL"
for said in "Received SETRADIOBYID Command" "Received SETTRANSPONDER Command" "Received SETEMERGENCYRADIO Command"; do
  wait_for 10 eval 'grep -aq "$said" "$(plugin_log)"' || fail "the plugin's log has no \"$said\""
done

# Enter ends the wait; everything stops, the station leaves cleanly.
mkfifo "$work/enter"
exec 8<>"$work/enter"
panels_wait <&8 >/dev/null & waiter=$!
echo >&8
wait_for 3 eval '! kill -0 $waiter 2>/dev/null' || fail "Enter did not end the wait"
exec 8>&-
host=$panels_host
panels_stop 2>"$work/stop.err"
[ -s "$work/stop.err" ] && fail "stopping: $(cat "$work/stop.err")"
wait_for 5 eval '! kill -0 $host 2>/dev/null' || fail "the station's cvhost is still running"
for title in "CV VazizavoRidur" "CV Transponder" "CV Emergency"; do
  xdotool search --name "$title" >/dev/null 2>&1 && fail "window \"$title\" still open"
done

[ $failures -eq 0 ] && echo "ok: demo panels" || { echo "kept in $work" >&2; exit 1; }
