#!/usr/bin/env bash
# cvfx against sox: how long the whole receiving chain of cvfx takes over a
# long recording, next to sox running one filter over the same file. Both
# are timed as whole processes (reading, processing, writing), the best of
# a few runs each, and the script prints the ratio.
#
#   bench/voice/cvfx_vs_sox.sh               # build dir: ./build beside bench/
#   BUILD_DIR=/path bench/voice/cvfx_vs_sox.sh
#   MINUTES=10 RUNS=3 bench/voice/cvfx_vs_sox.sh   (the defaults)
#
# The input is speech from espeak-ng, repeated to MINUTES minutes at 48 kHz,
# mono, 16-bit: what cvfx works in, so neither program resamples. cvfx runs
# the ordinary radio's full chain: loss (attenuation and static with the
# receiving radio's encryption switch on), a modulation garble, the gray
# noise of other talkers and the receiving filter; sox runs its high-pass
# at the pilot's cut-off. Needs the Debian packages sox and espeak-ng
# (./cirrovox installs them) and a built cvfx. It measures and reports; it
# asserts nothing about time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cvfx="$build/bin/cvfx"
minutes="${MINUTES:-10}"
runs="${RUNS:-3}"

for tool in sox espeak-ng; do
  command -v "$tool" >/dev/null || { echo "cvfx_vs_sox: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
[[ -x "$cvfx" ]] || { echo "cvfx_vs_sox: no $cvfx; build it first (ninja -C $build cvfx)" >&2; exit 1; }

work="$(mktemp -d /tmp/cv-cvfx-vs-sox-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# A few seconds of speech, repeated to the length asked for.
espeak-ng -s 150 -w "$work/phrase.wav" \
  "Viper one one, tower. Runway two seven, wind two six zero at eight, cleared for takeoff. \
   Climb and maintain flight level two four zero, contact departure on two five one decimal zero."
sox "$work/phrase.wav" -r 48000 -c 1 -b 16 "$work/phrase48.wav"
seconds=$((minutes * 60))
phrase=$(soxi -D "$work/phrase48.wav")
repeats=$(awk -v total="$seconds" -v one="$phrase" 'BEGIN { print int(total / one) + 1 }')
sox "$work/phrase48.wav" "$work/in.wav" repeat "$repeats" trim 0 "$seconds"
echo "input: $(soxi -d "$work/in.wav") of speech, 48 kHz mono 16-bit ($(du -h "$work/in.wav" | cut -f1))"

# best_of NAME COMMAND...: runs the command $runs times, prints its best
# wall time in seconds (with the user and system times of that run) and
# leaves the best wall time in $best.
TIMEFORMAT='%R %U %S'
best_of() {
  local name=$1; shift
  best=""
  local line wall user sys best_user="" best_sys=""
  for ((i = 0; i < runs; i++)); do
    line=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
    read -r wall user sys <<<"$line"
    if [[ -z "$best" ]] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$wall; best_user=$user; best_sys=$sys
    fi
  done
  printf '%-34s best of %d: %6.2f s wall (user %.2f s, system %.2f s)\n' \
    "$name" "$runs" "$best" "$best_user" "$best_sys"
}

best_of "cvfx, the full ordinary chain" \
  "$cvfx" --in "$work/in.wav" --out "$work/cvfx.wav" \
  --loss 10 --type 100 --freq 251 --mod A --local-mod F --encrypted --gray 12
cvfx_time=$best
best_of "sox, highpass 2750" sox "$work/in.wav" "$work/sox.wav" highpass 2750
sox_time=$best

# Both wrote a whole file of the same length: a failed run does not pass
# for a fast one.
for out in cvfx sox; do
  [[ "$(soxi -s "$work/$out.wav")" == "$(soxi -s "$work/in.wav")" ]] ||
    { echo "cvfx_vs_sox: $out.wav is not as long as the input" >&2; exit 1; }
done
awk -v c="$cvfx_time" -v s="$sox_time" 'BEGIN {
  ratio = s / c
  printf "cvfx is %.2f x as fast as sox'"'"'s single filter (goal: at least 3 x: %s)\n", ratio, (ratio >= 3 ? "met" : "NOT met")
}'
