#!/usr/bin/env bash
# Runs one LV2 recipe of docs/hosts.md in a real host and checks it:
#   lv2apply, lv2file  the host's output equals the LADSPA library's own run
#                      (hostref run), bit for bit, with its delay;
#   jalv               under a private JACK server on the dummy driver, the
#                      client's ports carry the plug-in's latency (jack_lsp -l)
#                      with inter-sample detection off and on.
#
#   run_lv2_host.sh <hostref> <host> <mono|stereo|5dot1>
#   run_lv2_host.sh <hostref> lv2file <maximizer-mono|maximizer-stereo|maximizer-5dot1>
#
# A maximizer's reference is the LADSPA plug-in of its layout run once per
# stage, each over the output of the one before, at the stage controls of the
# stage rule (hostref plan); its output comes the sum of the stages' delays
# late, which is what its latency port reports.
#
# The bundle is found through LV2_PATH, the LADSPA library through
# LADSPA_PATH. Exit status 77: the host is not installed (test skipped).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
hostref=$1 host=$2 layout=$3
: "${LV2_PATH:?LV2_PATH must point at the folder holding zentiq.lv2}"
: "${LADSPA_PATH:?LADSPA_PATH must point at the folder holding zentiq.so}"
make_work "lv2-$host-$layout"

# Controls in port order, by symbol; they differ by layout so that between
# them the recipes cover detection on and off and two link modes.
case "$layout" in
  mono)   label=zntq_mono; ch=1; symbols=(threshold output isp); controls=(-6 -1 1) ;;
  stereo) label=zntq_stereo; ch=2; symbols=(threshold output isp); controls=(-9 -0.5 0) ;;
  5dot1)  label=zntq_5dot1; ch=6
          symbols=(threshold_quad output_quad threshold_center output_center threshold_lfe output_lfe link_mode isp)
          controls=(-8 -0.5 -6 -1 -10 -3 0 1) ;;
  maximizer-mono)   label=zntq_mono; ch=1; symbols=(drive ceiling isp stages); controls=(12 -1 1 3) ;;
  maximizer-stereo) label=zntq_stereo; ch=2; symbols=(drive ceiling isp stages); controls=(9 -0.5 0 2) ;;
  maximizer-5dot1)  label=zntq_5dot1; ch=6
                    symbols=(drive ceiling isp stages link_mode); controls=(15 -1 1 4 0) ;;
  *) echo "unknown layout $layout"; exit 2 ;;
esac
uri=urn:zentiq:$layout
read_controls

case "$host" in
  lv2apply)  # float WAV in and out
    need lv2apply
    rate=44100
    "$hostref" gen $ch $rate $((rate * 2)) 31 in.wav
    "$hostref" run $label $rate 4096 in.wav ref.wav "${controls[@]}"
    args=()
    for i in "${!symbols[@]}"; do args+=(-c "${symbols[$i]}" "${controls[$i]}"); done
    lv2apply -i in.wav -o out.wav "${args[@]}" $uri
    "$hostref" cmp ref.wav out.wav $ch tol=0 delay="$(delay $rate $isp)" ceiling=$ceilings
    ;;
  lv2file)  # float WAV in and out, at several block sizes
    need lv2file
    rate=96000
    "$hostref" gen $ch $rate $((rate * 2)) 32 in.wav
    latency=$(delay $rate $isp)
    if [[ $layout == maximizer-* ]]; then
      cp in.wav ref.wav
      stages=0 latency=0
      while read -r threshold output stage_isp; do
        if [ $ch = 6 ]; then
          stage=($threshold $output $threshold $output $threshold $output ${controls[4]} $stage_isp)
        else
          stage=($threshold $output $stage_isp)
        fi
        echo "stage $((++stages)): threshold $threshold output $output isp $stage_isp"
        mv ref.wav stage.wav
        "$hostref" run $label $rate 4096 stage.wav ref.wav "${stage[@]}"
        latency=$((latency + $(delay $rate $stage_isp)))
      done < <("$hostref" plan "${controls[0]}" "${controls[1]}" $isp "${controls[3]}")
      [ $stages = "${controls[3]}" ] || { echo "FAIL: $stages stages planned"; exit 1; }
    else
      "$hostref" run $label $rate 4096 in.wav ref.wav "${controls[@]}"
    fi
    args=()
    for i in "${!symbols[@]}"; do args+=(-p "${symbols[$i]}:${controls[$i]}"); done
    for block in 1 7 4096; do
      echo "== lv2file -b $block"
      lv2file -i in.wav -o out$block.wav -b $block "${args[@]}" $uri
      "$hostref" cmp ref.wav out$block.wav $ch tol=0 delay=$latency ceiling=$ceilings
    done
    ;;
  jalv)  # the latency on the JACK client's ports, detection off and on
    need jalv; need jackd; need jack_lsp
    rate=48000
    export JACK_DEFAULT_SERVER=zentiq-lv2-$layout-$$-$RANDOM JACK_NO_START_SERVER=1
    # JACK names each client's socket in /dev/shm after the client alone,
    # not after its server: two servers' clients of one name (jack_lsp's
    # "lsp", zq0) take each other's sockets, and jalv then fails to open
    # or crashes. Every run of this recipe on the machine, from any build
    # or checkout, takes its turn through one lock beside those sockets;
    # jackd and jalv do not inherit it.
    exec 9>>/dev/shm/zentiq-jack.lock
    flock -w 90 9 || { echo "FAIL: another JACK test held /dev/shm/zentiq-jack.lock for 90 s"; exit 1; }
    # A client timeout of 2 s rather than 0.5 s: on a loaded machine the
    # server may otherwise drop a client that is slow to answer.
    jackd -n "$JACK_DEFAULT_SERVER" -t 2000 -d dummy -r $rate -p 1024 >jackd.log 2>&1 9>&- &
    pids+=($!)
    wait_for 20 jack_lsp || { cat jackd.log; echo "FAIL: jackd did not come up"; exit 1; }
    # Every output port carries the delay towards playback, every input port
    # towards capture.
    ports_show() {  # ports_show <client> <delay>: jack_lsp -l shows it on all ports
      jack_lsp -l "$1:" >lsp.txt 2>/dev/null || return 1
      [ "$(grep -c "^$1:out" lsp.txt)" = $ch ] &&
        [ "$(grep -c "playback latency = \[ $2 $2 \]" lsp.txt)" = $ch ] &&
        [ "$(grep -c "capture latency = \[ $2 $2 \]" lsp.txt)" = $ch ]
    }
    # JACK clients that open while another one is closing can fail to
    # connect: the first jalv stays while the second starts, and jack_lsp runs
    # only once jalv has printed its controls (after it has joined the graph),
    # then again at most every half second.
    for on in 0 1; do
      client=zq$on
      # jalv reads commands from its standard input: keep it open.
      mkfifo cmd$on
      stdbuf -oL jalv -p -x -n $client -c isp=$on $uri <cmd$on >jalv$on.log 2>&1 9>&- &
      pids+=($!)
      exec {keep[$on]}>cmd$on
      d=$(delay $rate $on)
      shown=0
      if wait_for 30 grep -q '^isp = ' jalv$on.log; then
        for _ in $(seq 60); do
          ports_show $client $d && { shown=1; break; }
          sleep 0.5
        done
      fi
      [ $shown = 1 ] || {
        cat lsp.txt jalv$on.log 2>/dev/null || true
        echo "FAIL: jalv's $ch output and $ch input ports do not all show a latency of $d frames (isp $on)"
        exit 1
      }
      cat lsp.txt
    done
    ;;
  *) echo "unknown host $host"; exit 2 ;;
esac
