#!/usr/bin/env bash
# Ardour, headless: ardour7-lua on Ardour's own dummy audio backend makes a
# session with one stereo track, inserts the LV2 stereo plug-in and reads back
# the latency Ardour compensates for the plug-in and for the track, with
# inter-sample detection on and then off; then, on a second track, the LV2
# stereo maximizer, whose latency is the sum of its stages' delays, as its
# stage count and detection switch move. (On a JACK server with the dummy
# driver, pinned to two cores, the server stopped reading Ardour's requests
# in about one run of six, "Unknown request" in its log; Ardour's own backend
# needs no server.)
#
#   run_ardour.sh
#
# The bundle is found through LV2_PATH. Ardour's configuration goes to a
# private HOME. Exit status 77: Ardour is not installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
: "${LV2_PATH:?LV2_PATH must point at the folder holding zentiq.lv2}"
need ardour7-lua
make_work lv2-ardour
mkdir home
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache

rate=48000
L=$(delay $rate 0)

# The latency of the plug-in follows the switch at the next cycle: poll
# (bounded) until Ardour has taken the expected value, then print it.
cat >session.lua <<EOF
assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no dummy backend")
AudioEngine:set_sample_rate($rate)
AudioEngine:set_buffer_size(1024)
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
local staged = Session:new_audio_track(2, 2, nil, 1, "maximized", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true):front()
local maximizer = ARDOUR.LuaAPI.new_plugin(Session, "urn:zentiq:maximizer-stereo", ARDOUR.PluginType.LV2, "")
assert(not maximizer:isnil(), "the maximizer was not found")
staged:add_processor_by_index(maximizer, 0, nil, true)
-- Controls: 0 the drive, 2 the detection switch, 3 the stage count. A
-- drive of 12 dB: under 6 dB the stages asked for are one.
-- Detection runs in the last stage only: 6 frames more in all.
ARDOUR.LuaAPI.set_processor_param(maximizer, 0, 12)
for _, case in ipairs({ { 1, 3, 3 * $L + 6 }, { 1, 1, $L + 6 }, { 0, 4, 4 * $L } }) do
  ARDOUR.LuaAPI.set_processor_param(maximizer, 2, case[1])
  ARDOUR.LuaAPI.set_processor_param(maximizer, 3, case[2])
  for i = 1, 200 do
    if staged:signal_latency() == case[3] then break end
    ARDOUR.LuaAPI.usleep(50000)
  end
  print(string.format("maximizer isp %d stages %d: plug-in latency %d, track latency %d", case[1], case[2],
                      maximizer:signal_latency(), staged:signal_latency()))
end
close_session()
EOF
timeout 100 ardour7-lua session.lua >ardour.log 2>&1 || true
cat ardour.log
for expected in "isp 1: plug-in latency $((L + 6)), track latency $((L + 6))" \
                "isp 0: plug-in latency $L, track latency $L" \
                "maximizer isp 1 stages 3: plug-in latency $((3 * L + 6)), track latency $((3 * L + 6))" \
                "maximizer isp 1 stages 1: plug-in latency $((L + 6)), track latency $((L + 6))" \
                "maximizer isp 0 stages 4: plug-in latency $((4 * L)), track latency $((4 * L))"; do
  grep -qF "$expected" ardour.log || { echo "FAIL: expected \"$expected\""; exit 1; }
done
