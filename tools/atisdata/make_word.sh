#!/usr/bin/env bash
# make_word.sh ESPEAK SOX OUT [TEXT]: records one ATIS word into OUT as a
# canonical WAV file (44-byte header, 16-bit PCM, mono, 48000 Hz). Without
# TEXT the file is a 300 ms pause. The speech is trimmed of the synthesiser's
# leading and trailing silence (the bulletin puts its own pauses between
# phrases) and written under a temporary name, then renamed.
set -euo pipefail
espeak=$1 sox=$2 out=$3 text=${4:-}
mkdir -p "$(dirname "$out")"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/atisword.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
pcm=(-t raw -r 48000 -b 16 -c 1 -e signed-integer -L)

if [ -z "$text" ]; then
  "$sox" -D -n "${pcm[@]}" "$tmp/pcm" trim 0 0.3
else
  "$espeak" -v en-us -s 165 -w "$tmp/speech.wav" -- "$text"
  "$sox" -D "$tmp/speech.wav" "${pcm[@]}" "$tmp/pcm" \
    silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse pad 0.03 0.03
fi

# The header is written here rather than by sox, so no extra chunk can creep
# in whatever sox's version: RIFF size, fmt (PCM, 1 channel, 48000 Hz,
# 96000 bytes/s, block 2, 16 bits), data size.
le32() {  # a 32-bit little-endian number
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}
size=$(stat -c %s "$tmp/pcm")
{
  printf 'RIFF'; le32 $((size + 36)); printf 'WAVEfmt '
  le32 16; printf '\x01\x00\x01\x00'; le32 48000; le32 96000; printf '\x02\x00\x10\x00'
  printf 'data'; le32 "$size"
  cat "$tmp/pcm"
} >"$tmp/word.wav"
mv -f "$tmp/word.wav" "$out.tmp"
mv -f "$out.tmp" "$out"
