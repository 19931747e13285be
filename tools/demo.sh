#!/usr/bin/env bash
# The demo radio net: one channel server and four stations on this machine,
# each the stand-in voice host with the real plugin, fed by simulated
# cockpits. Viper 1-1 says a phrase on 251.000 AM; then each listener's
# reception is shown, with the WAV it heard and the recordings it made.
# Each station's plugin plays its cue sounds (the key clicks and squelch
# tails) through SDL's disk driver into cues.raw in the station's folder;
# they are turned into WAV files at the end and checked against the log.
# Kutaisi's spoken ATIS goes to every station; Hawk 2-1, his second radio
# tuned to it, hears the bulletin looping on that radio's ear (in cues.wav).
# A voice-service server (cvvoiced --headless) on Hawk 2-1's machine serves
# a spoken taxi information as a voice file and Kutaisi's ATIS; his third
# radio tunes to the file, which his plugin downloads and plays, then to the
# ATIS, which his plugin speaks.
# With --panels the radio panel, the transponder and the emergency radio open
# on the desktop for a fifth station (tools/demo/panels.sh), and the net
# keeps running after the scenario until the radio panel is closed or Enter
# is pressed.
set -uo pipefail

usage="usage: demo.sh BUILD_BIN_DIR [--panels]"
bin=${1:?$usage}
shift
panels=0
for arg in "$@"; do
  case "$arg" in
    --panels) panels=1 ;;
    -h|--help) echo "$usage"; echo "  --panels  open cvpanel, cvxpdr and cvguard on the desktop beside the net"; exit 0 ;;
    *) echo "demo: unknown option \"$arg\"" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tools/demo/panels.sh"
[ $panels -eq 1 ] && panels_need_display
base=${CIRROVOX_PORT_OFFSET:-3000}
work=$(mktemp -d /tmp/cirrovox-demo.XXXXXX)
talk_from=6  # scenario second at which Viper 1-1 keys his radio; the rest follows the phrase's length
atis_freq=127.400  # Kutaisi's ATIS, AM
atis_metar="UGKO 120800Z 27012KT 9999 FEW030 SCT100 15/10 Q1013 NOSIG"
vs_file_freq=131.000 vs_file_at=4    # cvvoiced's voice file, and when Hawk 2-1 tunes to it
vs_atis_freq=124.000 vs_atis_at=10   # cvvoiced's ATIS (Kutaisi's bulletin again)
pids=()
vss_pid=
failed=0

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

cleanup() {
  panels_stop
  [ -n "$vss_pid" ] && kill -TERM "$vss_pid" 2>/dev/null && wait "$vss_pid" 2>/dev/null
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
# The radio stays keyed for the whole phrase: the scenario's push-to-talk
# holds 3 s longer than the phrase lasts (the voice starts 0.7 s after the
# key, and the key is released as soon as the microphone file has been sent).
phrase_s=$(soxi -D "$work/phrase.wav") || { echo "demo: soxi cannot read the phrase" >&2; exit 1; }
talk_to=$((talk_from + ${phrase_s%.*} + 4))
duration=$((talk_to + 2))
[ "$duration" -lt $((vs_atis_at + 5)) ] && duration=$((vs_atis_at + 5))
sed -e "s/@BASE@/$base/" -e "s/@TALK_FROM@/$talk_from/" -e "s/@TALK_TO@/$talk_to/" \
    -e "s/@DURATION@/$duration/" -e "s/@ATIS_FREQ@/$atis_freq/" \
    -e "s/@VS_FILE_AT@/$vs_file_at/" -e "s/@VS_FILE_FREQ@/$vs_file_freq/" \
    -e "s/@VS_ATIS_AT@/$vs_atis_at/" -e "s/@VS_ATIS_FREQ@/$vs_atis_freq/" "$root/tools/demo/net.lua.in" >"$work/net.lua"

# ---- the voice-service server ------------------------------------------------------
# On Hawk 2-1's machine (his port offset): it announces itself to his plugin,
# which asks it on TCP 10600 + offset and publishes it to the others.
vss=$work/cvvoiced
mkdir -p "$vss/Voices"
taxi_text="Kutaisi ground, taxi information. Runway two seven in use. Taxi via alpha, hold short of runway two seven."
espeak-ng -v en-us -s 150 -w "$vss/taxi-raw.wav" "$taxi_text" ||
  { echo "demo: espeak-ng cannot speak the taxi information" >&2; exit 1; }
sox -q "$vss/taxi-raw.wav" -r 48000 -c 1 -b 16 "$vss/Voices/taxi.wav" ||
  { echo "demo: sox cannot convert the taxi information" >&2; exit 1; }
printf 'Start of VSS DB\n1;%s;A;42.176600;42.482600;148;[taxi.wav]\n0;%s;A;-;%s\nEnd of VSS DB' \
  "$vs_file_freq" "$vs_atis_freq" "$atis_metar" >"$vss/VoiceService.dat"
printf '[CV_VSS]\nIP_ADDRESS=127.0.0.1\n' >"$vss/Cirrovox.ini"
CIRROVOX_USER_DIR=$vss CIRROVOX_PORT_OFFSET=$((base + 200)) \
  "$bin/cvvoiced" --headless --store "$vss/VoiceService.dat" --voices "$vss/Voices" --ini "$vss/Cirrovox.ini" \
  --airfields "$bin/cirrovox/ATIS/AirfieldDB.dat" --log-level 5 >"$vss/cvvoiced.out" 2>&1 &
vss_pid=$!
for _ in $(seq 50); do grep -q "serving voice requests" "$vss/cvvoiced.out" && break; sleep 0.1; done
grep -q "serving voice requests" "$vss/cvvoiced.out" ||
  { echo "demo: cvvoiced did not start" >&2; cat "$vss/cvvoiced.out" >&2; exit 1; }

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
  mkdir -p "$d/Cirrovox" "$d/install"
  # The plugin reads its cue sounds from its install folder.
  cp "$bin"/cirrovox/*.wav "$d/install/" 2>/dev/null ||
    { echo "demo: no cue sounds in $bin/cirrovox (build the cvcues target)" >&2; exit 1; }
  # ... and the airfield database and word recordings of the ATIS from its ATIS folder.
  [ -f "$bin/cirrovox/ATIS/AirfieldDB.dat" ] && ln -s "$(realpath "$bin/cirrovox/ATIS")" "$d/install/ATIS" ||
    { echo "demo: no ATIS data in $bin/cirrovox/ATIS" >&2; exit 1; }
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
  CIRROVOX_USER_DIR=$d CIRROVOX_PORT_OFFSET=$((base + ${offsets[$i]})) CIRROVOX_INSTALL_DIR=$d/install \
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$d/cues.raw \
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
if [ $panels -eq 1 ]; then
  say "opening the panels"
  panels_start "$bin" "$port" "$work/${panels_station// /_}" $((base + 400)) || failed=1
fi
# Hawk 2-1's plugin learns of the voice-service server from its first
# announcement (every 5 s) before his radios tune to its services.
hawk_first_log() { ls "${dir[Hawk 2-1]}"/Cirrovox/Log/Cirrovox.log* 2>/dev/null | head -1; }
for _ in $(seq 100); do grep -aq "New ATIS server : 127.0.0.1" "$(hawk_first_log)" 2>/dev/null && break; sleep 0.1; done
grep -aq "New ATIS server : 127.0.0.1" "$(hawk_first_log)" 2>/dev/null ||
  { echo "demo: cvvoiced did not announce itself to Hawk 2-1" >&2; failed=1; }

# ---- the ATIS -------------------------------------------------------------------
# Each plugin makes the bulletin now and plays it once its station is placed
# and has a radio on the frequency.
say "Kutaisi's ATIS on $atis_freq AM to every station: $atis_metar"
for i in 0 1 2 3; do
  "$bin/cvframe" --offset $((base + ${offsets[$i]})) --port 10602 --timeout 50 \
    "SET_ATISD: ${atis_freq}A $atis_metar" >/dev/null || failed=1
done

# ---- the cockpits, and the talk ---------------------------------------------------
CIRROVOX_PORT_OFFSET=0 "$root/sim/cvsim" "$work/net.lua" >"$work/cvsim.out" 2>&1 &
sim=$!
pids+=($sim)
sleep "$talk_from"
sleep 0.7  # the talker's radio is keyed: his record reaches the others
say "Viper 1-1 talks on 251.000 AM (a phrase of $(printf '%.1f' "$phrase_s") s)"
send 0 "talk on"
# Released once the microphone has sent the whole phrase (or when the key must go).
for _ in $(seq $(((talk_to - talk_from - 1) * 10))); do
  grep -q "talk: end of mic file" "${dir[Viper 1-1]}/cvhost.out" && break
  sleep 0.1
done
grep -q "talk: end of mic file" "${dir[Viper 1-1]}/cvhost.out" ||
  echo "demo: the phrase was cut: the key was released before the microphone file ended" >&2
send 0 "talk off"
sleep 1
wait "$sim" 2>/dev/null
if [ $panels -eq 1 ]; then
  say "the scenario is over"
  panels_wait
  panels_stop
fi
for i in 0 1 2 3; do send "$i" "quit"; done
exec 3>&- 4>&- 5>&- 6>&-
for pid in "${pids[@]:1}"; do
  wait "$pid"; rc=$?
  [ "$pid" = "$sim" ] && continue
  [ $rc -eq 0 ] || failed=1
done
kill -TERM "${pids[0]}" 2>/dev/null; wait "${pids[0]}" 2>/dev/null
pids=()
kill -TERM "$vss_pid" 2>/dev/null; wait "$vss_pid" || failed=1
vss_pid=

# ---- what each listener heard ----------------------------------------------------------
rms() {  # rms FILE CHANNEL: the signal's RMS amplitude on one channel, 3 decimals
  sox "$1" -n remix "$2" stat 2>&1 | awk '/RMS     amplitude/ {printf "%.3f", $3}'
}
# One format for the head and every row, wide enough for any value, so the columns stay aligned.
row() { printf '%-10s %-5s %-5s %-5s %-6s %-7s %-8s %-11s %s\n' "$@"; }
say "reception of Viper 1-1 on 251.000 AM"
row listener heard radio ear loss masking distance "rms L/R" "why not heard"
declare -A files
rx_ear_v12=
for n in "Viper 1-2" "Hawk 2-1" "Tower"; do
  d=${dir[$n]}
  log=$(ls "$d"/Cirrovox/Log/Cirrovox.log* 2>/dev/null | head -1)
  line=$(grep -a 'CanReceived (.) "Viper 1-1"' "$log" 2>/dev/null | tail -1)
  heard=no radio=- loss=- dist=- ear=- why=-
  if [ -n "$line" ]; then
    [ "$(sed -E 's/.*CanReceived \(([01])\).*/\1/' <<<"$line")" = 1 ] && heard=yes
    radio=$(sed -E 's/.*RID#([0-9-]+) .*/\1/' <<<"$line")
    loss=$(sed -E 's/.*Gain ([0-9.]+) .*/\1/' <<<"$line")
    dist=$(sed -E 's/.*Distance= *([0-9.]+)nm.*/\1/' <<<"$line")nm
  fi
  # The masking of Viper 1-1's reception: the last one logged before its decision
  # (the ATIS and voice-service players log theirs too).
  mask=$(awk 'match($0, /relief masking : [0-9]/) { m = substr($0, RSTART + 17, 1) }
              /CanReceived \(.\) "Viper 1-1"/ { keep = m } END { print keep }' \
         "$log" 2>/dev/null)
  pos=$(grep "^3d: Viper 1-1 " "$d/cvhost.out" | tail -1 | cut -d' ' -f4-)
  case "$pos" in
    "1.00 0.00 0.00") ear=right ;; "-1.00 0.00 0.00") ear=left ;; "0.00 0.00 0.00") ear=both ;;
    "0.00 100.00 0.00") ear=muted; heard=no ;; esac
  [ "$heard" = no ] && radio=-
  [ "$n" = "Viper 1-2" ] && rx_ear_v12=$ear
  if [ "$heard" = no ]; then
    if [ -z "$line" ] || [ "$loss" = 0.000 ]; then
      # No common frequency at all: there is no loss or distance to speak of.
      why="no common frequency" loss=- dist=- mask=-
    elif [ "${mask:-0}" = 5 ]; then
      why="masked by terrain"
    else
      why="out of range"
    fi
  fi
  levels="$(rms "${out[$n]}" 1)/$(rms "${out[$n]}" 2)"
  files[$n]="${out[$n]} ($(ls "$d/Cirrovox/record" 2>/dev/null | wc -l) recordings in $d/Cirrovox/record)"
  row "$n" "$heard" "$radio" "$ear" "$loss" "${mask:--}" "$dist" "$levels" "$why"
done
cat <<'LEGEND'

  heard     whether the plugin let the voice through to the listener
  radio     the listener's radio that received it (0 is the first)
  ear       where the voice is placed: left, right or both ears (muted: not heard)
  loss      how much the link loses: 0 perfect, up to 20 still heard with more
            noise, above 20 not heard; 21 is what terrain masking level 5 gives
  masking   terrain between the two: 0 clear, 1 to 4 the line of sight clears the
            ground only when both are raised by 200 to 500 ft (more noise), 5 still
            hidden 500 ft higher (not heard)
  distance  between talker and listener, in nautical miles
  rms L/R   signal level of what the listener heard, left and right ear
  why not heard  no common frequency (not tuned to 251.000 AM), masked by terrain,
            or out of range (beyond the radio horizon of both altitudes)
LEGEND
echo
for n in "Viper 1-2" "Hawk 2-1" "Tower"; do echo "$n heard: ${files[$n]}"; done
echo "the talker's recordings: $(ls "${dir[Viper 1-1]}/Cirrovox/record" 2>/dev/null | tr '\n' ' ')"

# ---- the cue sounds each station played -----------------------------------------------
say "cue sounds played by the plugins (left/right ear, from the log and the sound)"
ear_word() { case "$1" in -1) echo left ;; 0) echo both ;; 1) echo right ;; *) echo "?" ;; esac; }
cue_ear() {  # cue_ear LOG CUE: the ear of the cue's last play, as a word; empty when never played
  local e
  e=$(grep -a "$2 ID #[0-9]* -> Ear" "$1" 2>/dev/null | tail -1 | sed -E 's/.*-> Ear (-?[0-9]+) .*/\1/')
  [ -n "$e" ] && ear_word "$e"
}
for n in "${names[@]}"; do
  d=${dir[$n]}
  if [ -s "$d/cues.raw" ] &&
     sox -q -t raw -r 48000 -e floating-point -b 32 -c 2 "$d/cues.raw" -b 16 "$d/cues.wav" 2>/dev/null; then
    log=$(ls "$d"/Cirrovox/Log/Cirrovox.log* 2>/dev/null | head -1)
    printf '%-10s prePTT %-6s postPTT %-6s rms L/R %s   %s\n' "$n" "$(cue_ear "$log" prePTT || echo -)" \
      "$(cue_ear "$log" postPTT || echo -)" "$(rms "$d/cues.wav" 1)/$(rms "$d/cues.wav" 2)" "$d/cues.wav"
  else
    echo "$n: no cue sound was played (no $d/cues.raw)"
  fi
done
# The talker hears his own key click and squelch tail on the transmitting
# radio's ear; a listener who heard him hears the squelch tail on the
# receiving radio's ear.
talker_log=$(ls "${dir[Viper 1-1]}"/Cirrovox/Log/Cirrovox.log* 2>/dev/null | head -1)
tx_ear=$(grep -a "Local has stopped to talk on radio" "$talker_log" 2>/dev/null | tail -1 |
  sed -E 's/.*hearing with (-?[0-9]+) ear.*/\1/')
tx_ear=$(ear_word "${tx_ear:-x}")
for cue in prePTT postPTT; do
  got=$(cue_ear "$talker_log" $cue)
  if [ "$got" = "$tx_ear" ]; then
    echo "ok: Viper 1-1 played $cue on the transmitting radio's ear ($tx_ear)"
  else
    echo "demo: Viper 1-1 played $cue on ear '${got:-none}', the transmitting radio's is '$tx_ear'" >&2
    failed=1
  fi
done
listener_log=$(ls "${dir[Viper 1-2]}"/Cirrovox/Log/Cirrovox.log* 2>/dev/null | head -1)
got=$(cue_ear "$listener_log" postPTT)
if [ -n "$rx_ear_v12" ] && [ "$got" = "$rx_ear_v12" ]; then
  echo "ok: Viper 1-2 played postPTT on the receiving radio's ear ($rx_ear_v12)"
else
  echo "demo: Viper 1-2 played postPTT on ear '${got:-none}', the receiving radio's is '${rx_ear_v12:-unknown}'" >&2
  failed=1
fi

# ---- the ATIS heard --------------------------------------------------------------
say "Kutaisi's ATIS on $atis_freq AM"
words=$("$bin/cvatis" --metar "$atis_metar" --out "$work/bulletin.wav") || failed=1
echo "the bulletin's words: $words"
for n in "${names[@]}"; do
  log=$(ls "${dir[$n]}"/Cirrovox/Log/Cirrovox.log* 2>/dev/null | head -1)
  played=$(grep -aoE "Playing on Radio #[0-9]+ \($atis_freq\) with loss gain [0-9.]+" "$log" 2>/dev/null | tail -1)
  if [ -z "$played" ]; then
    played="not played (no radio on $atis_freq)"
    grep -aq "Bad METAR format" "$log" 2>/dev/null && played="not played (the bulletin was refused, see $log)"
  fi
  printf '%-10s %s\n' "$n" "$played"
done
hawk=${dir[Hawk 2-1]}
if grep -aq "Playing on Radio #2 ($atis_freq)" "$(ls "$hawk"/Cirrovox/Log/Cirrovox.log* | head -1)" 2>/dev/null &&
   [ -s "$hawk/Cirrovox/temp/ATIS.wav" ] && [ -s "$hawk/cues.wav" ]; then
  same=
  cmp -s "$hawk/Cirrovox/temp/preATIS.wav" "$work/bulletin.wav" && same=" (the same bytes as cvatis makes of the words above)"
  echo "ok: Hawk 2-1 played the bulletin on his second radio"
  echo "  the bulletin: $hawk/Cirrovox/temp/preATIS.wav$same"
  echo "  as his radio plays it, looping ($(printf '%.1f' "$(soxi -D "$hawk/Cirrovox/temp/ATIS.wav")") s): $hawk/Cirrovox/temp/ATIS.wav"
  echo "  what he heard of the loop from when his station was placed, with the noise of the distance: $hawk/cues.wav"
else
  echo "demo: Hawk 2-1 did not play the ATIS on his second radio" >&2
  failed=1
fi

# ---- the voice services heard ------------------------------------------------------
say "cvvoiced's voice services: the taxi information on $vs_file_freq AM, Kutaisi's ATIS on $vs_atis_freq AM"
hawk_log=$(ls "$hawk"/Cirrovox/Log/Cirrovox.log* 2>/dev/null | head -1)
vs_line() {  # vs_line PATTERN: the last log line of Hawk 2-1 that matches, without its time stamp
  grep -aE "$1" "$hawk_log" 2>/dev/null | tail -1 | sed -E 's/^\[[^]]*\]\[L[0-9]+\] //'
}
echo "Hawk 2-1 tuned his third radio to $vs_file_freq, then to $vs_atis_freq:"
for pattern in "New VS request thread .*$vs_file_freq" "End of recieving VS file" \
               "CVoiceService::Play : Playing on Radio #3 \($vs_file_freq\)" \
               "New VS request thread .*$vs_atis_freq" "CATISClient::Play : Playing on Radio #3 \($vs_atis_freq\)"; do
  line=$(vs_line "$pattern")
  echo "  ${line:-(no line \"$pattern\" in his log)}"
done
if cmp -s "$hawk/Cirrovox/temp/VoiceService.wav" "$vss/Voices/taxi.wav" &&
   [ -n "$(vs_line "CVoiceService::Play : Playing on Radio #3 \($vs_file_freq\)")" ] &&
   [ -n "$(vs_line "CATISClient::Play : Playing on Radio #3 \($vs_atis_freq\)")" ]; then
  echo "ok: Hawk 2-1 heard the taxi information and the ATIS that cvvoiced serves"
  echo "  the file he downloaded (the same bytes as the server's): $hawk/Cirrovox/temp/VoiceService.wav"
  echo "  its words: $taxi_text"
  echo "  both in what he heard: $hawk/cues.wav; the server's log: $vss/Cirrovox/Log"
else
  echo "demo: Hawk 2-1 did not play both voice services (see $hawk_log and $vss/cvvoiced.out)" >&2
  failed=1
fi
echo "everything is kept in $work"
if [ $failed -ne 0 ]; then
  echo "demo: something failed (see above, and $work/*/cvhost.err)" >&2
  exit 1
fi
