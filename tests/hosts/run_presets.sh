#!/usr/bin/env bash
# Every preset of the bundle, applied by lv2file -P to generated programme
# and to signals that are hard on a true-peak ceiling: the output's true peak
# (libebur128) stays at or below the true peak the preset states.
#
#   run_presets.sh <hostref> <peaks> <mono|stereo|5dot1>
#
# The bundle is found through LV2_PATH. Exit status 77: lv2file is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
hostref=$1 peaks=$2 layout=$3
: "${LV2_PATH:?LV2_PATH must point at the folder holding zentiq.lv2}"
need lv2file
make_work "lv2-presets-$layout"
case "$layout" in
  mono) ch=1 ;; stereo) ch=2 ;; 5dot1) ch=6 ;;
  *) echo "unknown layout $layout"; exit 2 ;;
esac

signals=()
for rate in 44100 48000; do
  for seed in 1 2; do
    "$hostref" gen $ch $rate $((rate * 4)) $seed programme-$rate-$seed.wav
    signals+=(programme-$rate-$seed.wav)
  done
done
for kind in quarter square nyquist clipped pairs; do
  "$peaks" gen $kind $ch 48000 3 $kind.wav
  signals+=($kind.wav)
done

failed=0
while IFS=$'\t' read -r stated label; do
  for signal in "${signals[@]}"; do
    lv2file -i $signal -o out.wav -P "$label" urn:zentiq:$layout >lv2file.log 2>&1 ||
      { cat lv2file.log; echo "FAIL: lv2file -P \"$label\" on $signal"; exit 1; }
    tp=$("$peaks" truepeak out.wav)
    verdict=ok
    awk -v tp="$tp" -v max="$stated" 'BEGIN { exit !(tp <= max) }' || { verdict=FAIL; failed=1; }
    printf '%-17s %-24s %8s dBTP (at most %s)  %s\n' "$label" "$signal" "$tp" "$stated" $verdict
  done
done < <("$peaks" presets)
exit $failed
