#!/usr/bin/env bash
# Ardour, headless: ardour7-lua on a private JACK server with the dummy
# driver makes a session with one stereo track, inserts the LV2 stereo
# plug-in and reads back the latency Ardour compensates for the plug-in and
# for the track, with inter-sample detection on and then off.
#
#   run_ardour.sh
#
# The bundle is found through LV2_PATH. Ardour's configuration goes to a
# private HOME. Exit status 77: Ardour or JACK is not installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
: "${LV2_PATH:?LV2_PATH must point at the folder holding zentiq.lv2}"
for tool in ardour7-lua jackd jack_lsp; do need $tool; done
make_work lv2-ardour
mkdir home
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
export JACK_DEFAULT_SERVER=zentiq-lv2-ardour-$$-$RANDOM JACK_NO_START_SERVER=1

rate=48000
L=$(awk -v fs=$rate 'BEGIN { print int(fs * 0.00125 + 0.49999999) }')

jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r $rate -p 1024 >jackd.log 2>&1 &
pids+=($!)
wait_for 20 jack_lsp || { cat jackd.log; echo "FAIL: jackd did not come up"; exit 1; }

# The latency of the plug-in follows the switch at the next cycle: poll
# (bounded) until Ardour has taken the expected value, then print it.
cat >session.lua <<EOF
assert(AudioEngine:set_backend("JACK", "", ""), "no JACK backend")
assert(create_session("$work/session", "zentiq", $rate), "no session")
local track = Session:new_audio_track(2, 2, nil, 1, "limited", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, true):front()
local plugin = ARDOUR.LuaAPI.new_plugin(Session, "urn:zentiq:stereo", ARDOUR.PluginType.LV2, "")
assert(not plugin:isnil(), "the plug-in was not found")
track:add_processor_by_index(plugin, 0, nil, true)
for _, case in ipairs({ { 1, $L + 6 }, { 0, $L } }) do
  ARDOUR.LuaAPI.set_processor_param(plugin, 2, case[1])
  for i = 1, 200 do
    if track:signal_latency() == case[2] then break end
    ARDOUR.LuaAPI.usleep(50000)
  end
  print(string.format("isp %d: plug-in latency %d, track latency %d", case[1], plugin:signal_latency(),
                      track:signal_latency()))
end
close_session()
EOF
timeout 100 ardour7-lua session.lua >ardour.log 2>&1 || true
cat ardour.log
for expected in "isp 1: plug-in latency $((L + 6)), track latency $((L + 6))" \
                "isp 0: plug-in latency $L, track latency $L"; do
  grep -qF "$expected" ardour.log || { echo "FAIL: expected \"$expected\""; exit 1; }
done
