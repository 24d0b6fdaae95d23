# What the host recipes share; sourced by the run_*.sh scripts here.
#
#   make_work <name>    makes a private folder $work for the run and enters
#                       it; on exit the processes listed in $pids are
#                       stopped, the last started first, and the folder is
#                       removed
#   need <program>      exits with 77 (test skipped) if it is not installed
#   delay <rate> <isp>  the plug-in's delay in frames: L = int(fs * 0.00125 +
#                       0.49999999), plus 6 with inter-sample detection
#   wait_for <seconds> <command...>  polls until the command succeeds; false
#                       if it does not within the time
#   ended <pid>         true once the process has ended
#   grown_to <file> <bytes>  true once the file holds that many bytes at least
#   melt_started <pid>  true once melt has come back from starting its
#                       consumer (it has a second thread and handles TERM,
#                       which it sets up right after) or has ended
#   read_controls       from $layout and the controls in port order
#                       ($controls), sets $isp (the detection switch) and
#                       $ceilings (each channel's output ceiling, in the
#                       plug-in's channel order)
#   pipewire_head <rate> <quantum>  the start of a headless PipeWire
#                       daemon's configuration at that rate and fixed
#                       quantum: its properties, its SPA libraries and the
#                       modules every recipe loads; the caller adds further
#                       modules, closes the list with ']' and adds its objects

pids=()

# Last first: clients before their server. A JACK server stopped while its
# clients are still connected leaves its entry in JACK's machine-wide table
# of servers, which only holds eight.
stop_started() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
}

make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zentiq-$1.XXXXXX")
  trap 'stop_started; rm -rf "$work"' EXIT
  trap 'exit 143' TERM INT
  cd "$work"
}

need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed"; exit 77; }
}

delay() { awk -v fs="$1" -v isp="$2" 'BEGIN { print int(fs * 0.00125 + 0.49999999) + 6 * isp }'; }

wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

ended() { ! kill -0 "$1" 2>/dev/null; }

grown_to() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; }

# A second thread tells that melt itself runs: the shell's child that has
# not yet started melt has one thread and may still handle TERM (the trap).
melt_started() {
  ended "$1" && return 0
  local status threads caught
  status=$(cat "/proc/$1/status" 2>/dev/null) || return 1
  threads=$(awk '$1 == "Threads:" { print $2 }' <<<"$status")
  caught=$(awk '$1 == "SigCgt:" { print $2 }' <<<"$status")
  [ "${threads:-0}" -ge 2 ] && (((0x${caught:-0} >> 14) & 1))  # bit 14: signal 15, TERM
}

read_controls() {
  if [ "$layout" = 5dot1 ]; then
    isp=${controls[7]}
    ceilings=${controls[1]},${controls[1]},${controls[3]},${controls[5]},${controls[1]},${controls[1]}
  else
    isp=${controls[2]}
    ceilings=${controls[1]}
  fi
}

pipewire_head() {
  cat <<EOF
context.properties = {
  core.daemon = true
  core.name = pipewire-0
  support.dbus = false
  mem.allow-mlock = false
  log.level = 2
  default.clock.rate = $1
  default.clock.allowed-rates = [ $1 ]
  default.clock.quantum = $2
  default.clock.min-quantum = $2
  default.clock.max-quantum = $2
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-access args = { } }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
EOF
}
