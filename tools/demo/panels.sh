# The panel programs beside the demo net (sourced by tools/demo.sh, and by
# its test): cvpanel, cvxpdr and cvguard on a station of their own, Eagle 3-1,
# an F-15C on the ramp at Kutaisi. His aircraft's radios are not exported, so
# they come from the panels, as in the simulator: the radio panel tunes and
# selects them, the transponder sets his codes, the emergency radio plays his
# survival radio (while it runs, its frames take his radios over every 5.5 s).
# The demo stands in for his simulator's export script: identity, module and
# position every 2 s; his plugin forwards the module (SET_MODEL) to the radio
# panel and the transponder. The four stations of the scenario stay fed by
# their cockpits, so what they hear does not change.
#
# Functions (each takes what it needs; the caller keeps the process ids):
#   panels_need_display                  exit 2 with a message when there is no desktop
#   panels_start BIN CHANNEL_PORT DIR OFFSET
#                                        his station, its feed and the three panels
#   panels_wait                          until the radio panel is closed or Enter is pressed
#   panels_stop                          ends the panels, the feed and his station

panels_station="Eagle 3-1"
panels_model="F-15C"
panels_position="42.177000 42.479000 150 100"  # on the ramp, feet, a pilot
panels_pids=()   # cvpanel, cvxpdr, cvguard
panels_host=     # his cvhost
panels_feed=     # the loop standing in for his export script
panels_dir=

panels_need_display() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "demo: --panels opens windows, but there is no desktop (DISPLAY and WAYLAND_DISPLAY are unset);" \
         "run it on a desktop, or without --panels" >&2
    exit 2
  fi
}

panels_start() {  # panels_start BIN CHANNEL_PORT DIR OFFSET
  local bin=$1 port=$2 offset=$4
  panels_dir=$3
  local d=$panels_dir
  mkdir -p "$d/Cirrovox" "$d/install"
  cp "$bin"/cirrovox/*.wav "$d/install/" 2>/dev/null
  # The plugin's log, and the panels' at level 5 (each frame they take).
  printf '[LOG]\nLOGLEVEL=5\nLOGMODE=AUTO\n[ER_SYSTEM]\nPLUGINTS3CV_IP=127.0.0.1\nPOSITION=20 40\nTRANSPONDER_POSITION=20 300\n[EMERRADIO]\nPLUGINTS3CV_IP=127.0.0.1\n' \
    >"$d/Cirrovox/Cirrovox.ini"
  mkfifo "$d/commands"
  CIRROVOX_USER_DIR=$d CIRROVOX_PORT_OFFSET=$offset CIRROVOX_INSTALL_DIR=$d/install SDL_AUDIODRIVER=dummy \
    "$bin/cvhost" --server "127.0.0.1:$port" --nickname "$panels_station" --plugin "$bin/libcvplugin.so" \
    <"$d/commands" >"$d/cvhost.out" 2>"$d/cvhost.err" &
  panels_host=$!
  exec 9>"$d/commands"
  for _ in $(seq 100); do grep -q "cvhost: connected" "$d/cvhost.out" && break; sleep 0.1; done
  grep -q "cvhost: connected" "$d/cvhost.out" ||
    { echo "demo: station $panels_station did not connect" >&2; cat "$d/cvhost.err" >&2; return 1; }
  ( while :; do
      "$bin/cvframe" --offset "$offset" --port 10602 --timeout 1 "SET_DCSID: 4001" "SET_MODEL: $panels_model" \
        "SET_DCS3D: $panels_position" >/dev/null 2>&1
      sleep 2
    done ) &
  panels_feed=$!
  local program
  # SDL's own signal handlers would turn SIGTERM into a quit event that no
  # panel reads: without them, panels_stop ends the programs.
  for program in cvpanel cvxpdr cvguard; do
    CIRROVOX_USER_DIR=$d CIRROVOX_PORT_OFFSET=$offset CIRROVOX_INSTALL_DIR=$d/install SDL_AUDIODRIVER=dummy \
    SDL_NO_SIGNAL_HANDLERS=1 \
      "$bin/$program" --log-level 6 >"$d/$program.out" 2>&1 &
    panels_pids+=($!)
  done
  echo "the radio panel, the transponder and the emergency radio of $panels_station ($panels_model, port offset $offset)"
  echo "  are open on the desktop; their logs are in $d/Cirrovox/Log"
}

panels_wait() {
  echo "the net keeps running: close the radio panel's window (X on its face) or press Enter to end the demo"
  local line
  [ ${#panels_pids[@]} -gt 0 ] || return 0
  while kill -0 "${panels_pids[0]}" 2>/dev/null; do
    read -r -t 0.5 line && break
    # No terminal or input left: wait for the window alone.
    [ $? -le 128 ] && { wait "${panels_pids[0]}" 2>/dev/null; break; }
  done
}

panels_stop() {
  local pid
  for pid in "${panels_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${panels_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "demo: panel process $pid did not end on SIGTERM within 5 s: killed" >&2
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  done
  panels_pids=()
  if [ -n "$panels_feed" ]; then kill -TERM "$panels_feed" 2>/dev/null; wait "$panels_feed" 2>/dev/null; fi
  panels_feed=
  if [ -n "$panels_host" ]; then
    printf 'quit\n' >&9 2>/dev/null
    exec 9>&-
    wait "$panels_host" 2>/dev/null
  fi
  panels_host=
}
