#!/usr/bin/env bash
# The demo: a station's command link on this machine, driven through a cockpit
# start-up frame by frame. After each frame the station prints its record.
set -euo pipefail

bin=${1:?usage: demo.sh BUILD_BIN_DIR}
export CIRROVOX_PORT_OFFSET=${CIRROVOX_PORT_OFFSET:-3000}
export CIRROVOX_USER_DIR=$(mktemp -d /tmp/cirrovox-demo.XXXXXX)
station_pid=

cleanup() {
  if [ -n "$station_pid" ] && kill -0 "$station_pid" 2>/dev/null; then
    kill -TERM "$station_pid"
    wait "$station_pid" || true
  fi
  rm -rf "$CIRROVOX_USER_DIR"
}
trap cleanup EXIT

# A radios file with the channel table of the external panel.
mkdir -p "$CIRROVOX_USER_DIR/Cirrovox"
cat > "$CIRROVOX_USER_DIR/Cirrovox/defaultradio.ini" <<'INI'
[RADIO1]
CHANNEL01=251000
CHANNEL02=264000
[RADIO2]
CHANNEL01=124500
INI
printf '[LOG]\nLOGLEVEL=4\n' > "$CIRROVOX_USER_DIR/Cirrovox/Cirrovox.ini"

out=$CIRROVOX_USER_DIR/station.out
"$bin/cvstation" >"$out" 2>&1 &
station_pid=$!
tail -n +1 -f "$out" --pid "$station_pid" &
tail_pid=$!
for _ in $(seq 50); do grep -q "listening on UDP" "$out" && break; sleep 0.1; done
grep -q "listening on UDP" "$out" || { echo "demo: the station did not start" >&2; exit 1; }

step() {  # step "what" FRAME
  printf '\n\033[1m>> %s\033[0m  %s\n' "$1" "$2"
  # The panel's port, so the station's notifications come back to us.
  "$bin/cvframe" --offset --port 10602 --bind-port 10604 --timeout 250 "$2" |
    sed 's/^/   panel hears: /'
}

step "the panel announces itself, radios 1 and 2 receive" "SET_ACTIV: RR"
step "three radios tuned, radio 2 secured with code 3"   "SET_RADIO: 251.000A 124.500A 030.000F 124.500 3"
step "the aircraft's identity"                            "SET_DCSID: 00A1B2C3"
step "the aircraft model"                                 "SET_MODEL: FA-18C_hornet"
step "the aircraft's position"                            "SET_DCS3D: 41.928711 41.861523 12000 100"
step "radio 1 transmits, radio 3 on intercom"             "SET_ACTIV: TRI"
step "volumes of radios 1 to 4"                           "SET_VOLUM: 90 60 40 75"
step "radio 1 on channel 2 of the panel"                  "SET_RADUC: 1 1A 02"
step "a frequency coupler between radios 1 and 2"         "SET_COUPL: 264.000 124.500 000.000 000.000"
step "the same coupler again: nothing changes"            "SET_COUPL: 264.000 124.500 000.000 000.000"
step "a frame with a bad character is refused whole"      "SET_DCSID: 00a1b2c3"
step "the transponder, mode 4 on"                         "SET_TRNSP: 13720011"

sleep 0.3
kill -TERM "$station_pid"
wait "$station_pid"
station_status=$?
station_pid=
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
echo
echo "demo: done (station exit code $station_status)"
exit "$station_status"
