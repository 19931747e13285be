#!/usr/bin/env bash
# cvvoiced --headless as a process: it stores a METAR pushed over UDP, answers
# it over TCP, and on SIGTERM stops, saves the store and exits 0.
#   headless_test.sh CVVOICED AIRFIELD_DB
set -u
cvvoiced=$1
airfields=$2
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
export CIRROVOX_USER_DIR=$dir CIRROVOX_PORT_OFFSET=0
port=$((20000 + RANDOM % 20000))
"$cvvoiced" --headless --port "$port" --store "$dir/store.dat" --voices "$dir/Voices" \
  --airfields "$airfields" --log-level 5 2>"$dir/err" &
pid=$!
for _ in $(seq 50); do grep -q serving "$dir/err" && break; sleep 0.1; done
grep -q "serving voice requests on TCP and UDP port $port" "$dir/err" || { cat "$dir/err"; exit 1; }

printf 'SET_ATISD: 124.000A $KUGKO 181000Z 28010KT CAVOK 25/10 Q1013' >"/dev/udp/127.0.0.1/$port"
sleep 0.3
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET_VOICE: 124.000A' >&3
answer=$(cat <&3)
exec 3<&-
want='SET_ATISD: 124.000A $KUGKO 181000Z 28010KT CAVOK 25/10 Q1013'
[ "$answer" = "$want" ] || { echo "FAIL: answer [$answer], want [$want]"; exit 1; }

kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status after SIGTERM"; exit 1; }
grep -q '^0;124.000;A;K;UGKO 181000Z' "$dir/store.dat" || { echo "FAIL: store"; cat "$dir/store.dat"; exit 1; }
echo "cvvoiced --headless serves, stops and saves"
