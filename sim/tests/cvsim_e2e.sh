#!/usr/bin/env bash
# End to end: cvsim runs a tiny scenario for 3 s, a cockpit and a ground
# controller, each into its own cvstation (the plugin's command link and
# station record without a voice host). Every frame must reach its station,
# be taken by a keyword and pass its character class, and the records must
# show what the scenario says.
#   cvsim_e2e.sh PATH_TO_CVSTATION
set -euo pipefail

cvstation=${1:?usage: cvsim_e2e.sh PATH_TO_CVSTATION}
sim=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/cvsim-e2e.XXXXXX")
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect() {  # expect FILE TEXT WHAT: TEXT must occur in FILE
  grep -qF -- "$2" "$1" || fail "$3: no \"$2\" in $(basename "$1")"
}

# Starts a station on a free port; sets $offset to that port less 10602.
start_station() {
  local name=$1 port=
  mkdir -p "$work/$name"
  CIRROVOX_USER_DIR=$work/$name "$cvstation" --port 0 --log-level 6 >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/^cvstation: listening on UDP \([0-9]*\).*/\1/p' "$work/$name.out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$work/$name.out" >&2; echo "FAIL: station $name did not start" >&2; exit 1; }
  offset=$((port - 10602))
}

start_station jet; jet_offset=$offset
start_station ground; ground_offset=$offset

cat >"$work/tiny.lua" <<EOF
return {
  duration = 3,
  mission_start = 100,
  stations = {
    { nickname = "Jet", offset = $jet_offset, model = "Test Jet (2)", dcs_id = 0xABC123,
      track = { { t = 0, lat = 41.5, lon = 41.6, alt = 3048 }, { t = 3, lat = 41.503, lon = 41.6, alt = 3048 } },
      radios = { { t = 0, { freq = 251, mod = "AM", status = "P" }, { freq = 124.5, mod = "AM", status = "R" },
                          { freq = 30, mod = "FM", status = "_" } } },
      ptt = { { from = 1, to = 2, radio = 1 } },
      volumes = { { t = 0, 80, 60, 40, 100 } } },
    { nickname = "Ground", offset = $ground_offset, model = "Tower", dcs_id = 0x3001, ground = true,
      track = { { t = 0, lat = 42.1766, lon = 42.4826, alt = 45 } },
      radios = { { t = 0, { freq = 134, mod = "AM", status = "P" } } } },
  },
}
EOF

if ! "$sim/cvsim" "$work/tiny.lua" --verbose >"$work/cvsim.out" 2>&1; then
  cat "$work/cvsim.out" >&2
  fail "cvsim ended with an error"
fi
sleep 0.5   # the last frames' workers
for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()

# Every frame cvsim sent arrived and was taken by a keyword.
line_re='^ *[0-9.]+  (.*[^ ]) +[0-9.]+:[0-9]+  (.*)$'
sent=0
while IFS= read -r line; do
  [[ $line =~ $line_re ]] || continue
  case ${BASH_REMATCH[1]} in Jet) out=$work/jet.out ;; Ground) out=$work/ground.out ;; *) continue ;; esac
  expect "$out" "frame ${BASH_REMATCH[2]}  [" "sent by cvsim"
  sent=$((sent + 1))
done <"$work/cvsim.out"
[ "$sent" -gt 0 ] || fail "cvsim printed no frame"

for name in jet ground; do
  if grep -F "[unknown or not active]" "$work/$name.out" >&2; then fail "$name: frames no keyword took"; fi
  if grep -rF "Bad format of UDP frame" "$work/$name" >&2; then fail "$name: frames refused by their class"; fi
done

for kw in SET_DCSID SET_MODEL SET_RADIO SET_ACTIV SET_VOLUM SET_DCS3D SET_TIMES; do
  expect "$work/jet.out" "frame $kw: " "the cockpit's frames"
done
for kw in SET_DCSID SET_MODEL SET_RDATC SET_ARATC SET_LLALT SET_TIMES; do
  expect "$work/ground.out" "frame $kw: " "the ground station's frames"
done
grep -qF "frame SET_DCS3D" "$work/ground.out" && fail "the ground station sent SET_DCS3D"

# The records.
expect "$work/jet.out" "model Test Jet _2_  DCS id 00ABC123  type 100" "the cockpit's record"
expect "$work/jet.out" "position 41.500000 41.600000 alt 10000 ft" "the cockpit's position"
expect "$work/jet.out" "radio  1  251.000 A  TR  vol  80" "radio 1 keyed"
expect "$work/jet.out" "radio  1  251.000 A  RC  vol  80" "radio 1 receiving"
expect "$work/jet.out" "radio  2  124.500 A  RC  vol  60" "radio 2"
expect "$work/ground.out" "model Tower  DCS id 00003001  type 500" "the ground station's record"
expect "$work/ground.out" "radio  1  134.000 A  RC" "the ground station's radio"
expect "$work/cvsim.out" "Jet: " "the cockpit's summary"
if grep -E "cvsim: .*: .* ([1-9][0-9]* refused|[1-9][0-9]* failed|[1-9][0-9]* errors)" "$work/cvsim.out" >&2; then
  fail "frames refused or failed in cvsim"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- cvsim" >&2; cat "$work/cvsim.out" >&2
  echo "--- jet" >&2; cat "$work/jet.out" >&2
  echo "--- ground" >&2; cat "$work/ground.out" >&2
  echo "cvsim end to end: $failures failures" >&2
  exit 1
fi
echo "cvsim end to end: passed"
