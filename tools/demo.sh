#!/usr/bin/env bash
# The demo radio net: one channel server and four stations on this machine,
# each the stand-in voice host with the real plugin, fed by simulated
# cockpits. Viper 1-1 says a phrase on 251.000 AM; then each listener's
# reception is shown, with the WAV it heard and the recordings it made.
set -uo pipefail

bin=${1:?usage: demo.sh BUILD_BIN_DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${CIRROVOX_PORT_OFFSET:-3000}
work=$(mktemp -d /tmp/cirrovox-demo.XXXXXX)
talk_from=6 talk_to=11 duration=14
pids=()
failed=0

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  exec 3>&- 4>&- 5>&- 6>&- 2>/dev/null
}
trap cleanup EXIT

# ---- data made at set-up: terrain, the phrase, the scenario -----------------------
say "preparing the terrain, the phrase and the scenario in $work"
mkdir -p "$work/HGT"
# A ridge 1500 m high along 41.95 E, between the Vipers and the Hawk.
"$bin/cvtile" --out "$work/HGT" --lat 42 --lon 41 --ridge-meridian 41.95 --height 1500 --width 0.04 >/dev/null ||
  { echo "demo: cannot make the terrain tile" >&2; exit 1; }
espeak-ng -v en-us -s 150 -w "$work/phrase-raw.wav" \
  "Viper one one, fence in. Two bandits, bullseye zero nine zero, twenty." ||
  { echo "demo: espeak-ng cannot speak the phrase" >&2; exit 1; }
sox -q "$work/phrase-raw.wav" -r 48000 -c 1 -b 16 "$work/phrase.wav" ||
  { echo "demo: sox cannot convert the phrase" >&2; exit 1; }
sed -e "s/@BASE@/$base/" -e "s/@TALK_FROM@/$talk_from/" -e "s/@TALK_TO@/$talk_to/" \
    -e "s/@DURATION@/$duration/" "$root/tools/demo/net.lua.in" >"$work/net.lua"

# ---- the channel server -------------------------------------------------------
"$bin/cvchannel" --port 0 --bind 127.0.0.1 --channel "Flight=Strike package" >"$work/cvchannel.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "listening on" "$work/cvchannel.out" && break; sleep 0.1; done
port=$(sed -n 's/^cvchannel: listening on //p' "$work/cvchannel.out")
[ -n "$port" ] || { echo "demo: the channel server did not start" >&2; cat "$work/cvchannel.out" >&2; exit 1; }

# ---- the stations ---------------------------------------------------------------
names=("Viper 1-1" "Viper 1-2" "Hawk 2-1" "Tower")
offsets=(0 100 200 300)
declare -A dir fifo out
for i in 0 1 2 3; do
  n=${names[$i]}
  d="$work/${n// /_}"
  mkdir -p "$d/Cirrovox"
  cat >"$d/Cirrovox/Cirrovox.ini" <<INI
[LOG]
LOGLEVEL=5
LOGMODE=AUTO
[SYSTEM]
RECORDING=1
[HGT]
Path=$work/HGT
INI
  # The wingman wears radio 1 on his right ear.
  [ "$n" = "Viper 1-2" ] && printf '[! Default !]\nLISTENING_RADIO1=1\n' >>"$d/Cirrovox/Cirrovox.ini"
  dir[$n]=$d
  fifo[$n]=$d/commands
  out[$n]=$d/heard.wav
  mkfifo "${fifo[$n]}"
  extra=(--out "${out[$n]}")
  [ "$n" = "Viper 1-1" ] && extra+=(--mic "$work/phrase.wav")
  CIRROVOX_USER_DIR=$d CIRROVOX_PORT_OFFSET=$((base + ${offsets[$i]})) CIRROVOX_INSTALL_DIR=$work \
    "$bin/cvhost" --server "127.0.0.1:$port" --nickname "$n" --plugin "$bin/libcvplugin.so" "${extra[@]}" \
    <"${fifo[$n]}" >"$d/cvhost.out" 2>"$d/cvhost.err" &
  pids+=($!)
  eval "exec $((3 + i))>\"${fifo[$n]}\""
done
send() {  # send STATION-INDEX COMMAND
  printf '%s\n' "$2" >&$((3 + $1))
}
for i in 0 1 2 3; do
  n=${names[$i]}
  for _ in $(seq 100); do grep -q "cvhost: connected" "${dir[$n]}/cvhost.out" && break; sleep 0.1; done
  grep -q "cvhost: connected" "${dir[$n]}/cvhost.out" ||
    { echo "demo: station $n did not connect" >&2; cat "${dir[$n]}/cvhost.err" >&2; exit 1; }
done
say "four stations connected to the channel server on port $port"

# ---- the cockpits, and the talk ---------------------------------------------------
CIRROVOX_PORT_OFFSET=0 "$root/sim/cvsim" "$work/net.lua" >"$work/cvsim.out" 2>&1 &
sim=$!
pids+=($sim)
sleep "$talk_from"
sleep 0.7  # the talker's radio is keyed: his record reaches the others
say "Viper 1-1 talks on 251.000 AM"
send 0 "talk on"
sleep $((talk_to - talk_from - 1))
send 0 "talk off"
sleep 1
wait "$sim" 2>/dev/null
for i in 0 1 2 3; do send "$i" "quit"; done
exec 3>&- 4>&- 5>&- 6>&-
for pid in "${pids[@]:1}"; do
  wait "$pid"; rc=$?
  [ "$pid" = "$sim" ] && continue
  [ $rc -eq 0 ] || failed=1
done
kill -TERM "${pids[0]}" 2>/dev/null; wait "${pids[0]}" 2>/dev/null
pids=()

# ---- what each listener heard ----------------------------------------------------------
rms() {  # rms FILE CHANNEL: the signal's RMS amplitude on one channel
  sox "$1" -n remix "$2" stat 2>&1 | awk '/RMS     amplitude/ {print $3}'
}
say "reception of Viper 1-1 on 251.000 AM"
printf '%-10s %-6s %-7s %-6s %-6s %-8s %-9s %-9s %s\n' listener heard radio ear loss masking distance "rms L/R" files
for n in "Viper 1-2" "Hawk 2-1" "Tower"; do
  d=${dir[$n]}
  log=$(ls "$d"/Cirrovox/Log/Cirrovox.log* 2>/dev/null | head -1)
  line=$(grep -a 'CanReceived (.) "Viper 1-1"' "$log" 2>/dev/null | tail -1)
  heard=no radio=- loss=- dist=- ear=-
  if [ -n "$line" ]; then
    [ "$(sed -E 's/.*CanReceived \(([01])\).*/\1/' <<<"$line")" = 1 ] && heard=yes
    radio=$(sed -E 's/.*RID#([0-9-]+) .*/\1/' <<<"$line")
    loss=$(sed -E 's/.*Gain ([0-9.]+) .*/\1/' <<<"$line")
    dist=$(sed -E 's/.*Distance= *([0-9.]+)nm.*/\1/' <<<"$line")nm
  fi
  mask=$(grep -a "Result of relief masking" "$log" 2>/dev/null | tail -1 | sed -E 's/.*masking : ([0-9]).*/\1/')
  pos=$(grep "^3d: Viper 1-1 " "$d/cvhost.out" | tail -1 | cut -d' ' -f4-)
  case "$pos" in
    "1.00 0.00 0.00") ear=right ;; "-1.00 0.00 0.00") ear=left ;; "0.00 0.00 0.00") ear=both ;;
    "0.00 100.00 0.00") ear=muted; heard=no ;; esac
  [ "$heard" = no ] && radio=-
  # No common frequency at all: there is no loss or distance to speak of.
  [ "$heard" = no ] && [ "$loss" = 0.000 ] && { loss=-; dist=-; }
  levels="$(rms "${out[$n]}" 1)/$(rms "${out[$n]}" 2)"
  records=$(ls "$d/Cirrovox/record" 2>/dev/null | wc -l)
  printf '%-10s %-6s %-7s %-6s %-6s %-8s %-9s %-9s %s\n' "$n" "$heard" "$radio" "$ear" "$loss" "${mask:--}" \
    "$dist" "$levels" "${out[$n]} ($records recordings in $d/Cirrovox/record)"
done
echo
echo "the talker's recordings: $(ls "${dir[Viper 1-1]}/Cirrovox/record" 2>/dev/null | tr '\n' ' ')"
echo "everything is kept in $work"
if [ $failed -ne 0 ]; then
  echo "demo: a station failed; see $work/*/cvhost.err" >&2
  exit 1
fi
