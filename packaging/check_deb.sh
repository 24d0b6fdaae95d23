#!/usr/bin/env bash
# Builds the Debian package from the build folder with CPack, into a
# temporary folder, and checks what it holds and that the packaged library
# loads in a LADSPA host from the packaged tree.
#
#   check_deb.sh <cpack> <build dir> <expect the CLI: 0|1> [<Python site folder below /usr>]
set -euo pipefail
cpack=$1 build=$2 expect_cli=$3 python_site=${4:-}
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zentiq-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
status=0

(cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$work"/out/zentiq_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no zentiq_*.deb made"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "zentiq_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
  { echo "FAIL: file name does not follow name_version_arch.deb"; status=1; }
[ "$(dpkg-deb -f "$deb" Package)" = zentiq ] || { echo "FAIL: package name"; status=1; }

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
paths=(./usr/lib/ladspa/zentiq.so ./usr/share/ladspa/rdf/zentiq.rdf)
paths+=(./usr/lib/lv2/zentiq.lv2/{manifest,zentiq,presets}.ttl ./usr/lib/lv2/zentiq.lv2/zentiq_lv2.so)
[ "$expect_cli" = 1 ] && paths+=(./usr/bin/zentiq ./usr/share/man/man1/zentiq.1.gz)
[ -n "$python_site" ] && paths+=(./usr/"$python_site"/zentiq/{__init__,dask}.py)
for p in "${paths[@]}"; do
  if grep -qxF "$p" <<<"$contents"; then echo "ok: $p"; else echo "FAIL: $p not in the package"; status=1; fi
done
# Everything under /usr, nothing under /usr/local, no uncompressed man page.
bad=$(grep -v '^\./usr/' <<<"$contents" | grep -vx '\./' || true)
bad+=$(grep '^\./usr/local' <<<"$contents" || true)
bad+=$(grep -E '^\./usr/share/man/man[0-9]/[^/]+[^z/]$' <<<"$contents" || true)
[ -z "$bad" ] || { echo "FAIL: misplaced files:"; echo "$bad"; status=1; }

dpkg-deb -x "$deb" "$work/unpacked"
if command -v analyseplugin >/dev/null; then
  n=$(LADSPA_PATH="$work/unpacked/usr/lib/ladspa" analyseplugin zentiq.so | grep -c '^Plugin Label:' || true)
  [ "$n" = 3 ] || { echo "FAIL: the packaged library offers $n plug-ins to analyseplugin"; status=1; }
fi
# The packaged bundle: three plug-ins that report their latency, a binary
# (stripped) that exports the LV2 entry alone.
if command -v lv2info >/dev/null; then
  for layout in mono stereo 5dot1; do
    # Read whole before the search: grep -q would stop reading at the match,
    # and lv2info, still writing, would fail the pipeline with SIGPIPE.
    info=$(LV2_PATH="$work/unpacked/usr/lib/lv2" lv2info urn:zentiq:$layout 2>&1 || true)
    grep -q 'Has latency: *yes' <<<"$info" ||
      { echo "FAIL: lv2info does not find urn:zentiq:$layout with its latency port"; status=1; }
  done
fi
exports=$(nm -D --defined-only "$work/unpacked/usr/lib/lv2/zentiq.lv2/zentiq_lv2.so" | awk '{ print $3 }')
[ "$exports" = lv2_descriptor ] || { echo "FAIL: the LV2 binary exports: $exports"; status=1; }
if [ "$expect_cli" = 1 ]; then
  gzip -t "$work/unpacked/usr/share/man/man1/zentiq.1.gz" || { echo "FAIL: man page is not valid gzip"; status=1; }
  # The packaged tool runs and finds the packaged library.
  version=$(LADSPA_PATH="$work/unpacked/usr/lib/ladspa" "$work/unpacked/usr/bin/zentiq" --version 2>&1) ||
    { echo "$version"; echo "FAIL: the packaged zentiq does not run"; status=1; }
  echo "zentiq --version: $version"
fi
# The packaged Python module imports, limits an array with the plug-ins
# linked into it, and runs the job on a file with the packaged zentiq.so.
if [ -n "$python_site" ]; then
  ls "$work/unpacked/usr/$python_site"/zentiq/_zentiq*.so >/dev/null ||
    { echo "FAIL: the compiled module is not in the package"; status=1; }
  out=$(cd "$work" && PYTHONPATH="$work/unpacked/usr/$python_site" LADSPA_PATH="$work/unpacked/usr/lib/ladspa" \
    /usr/bin/python3 -c '
import numpy as np, zentiq
y = zentiq.Limiter(2, 48000, threshold_db=-6).process(np.full((4800, 2), 0.9, np.float32))
x = np.tile(np.sin(np.arange(48000) / 7.0).astype(np.float32)[:, None], (1, 2))
y2 = zentiq.limit(x, 48000)
print(zentiq.__file__, float(abs(y).max()) <= 1.0, float(abs(y2).max()) < 0.9)
' 2>&1) || { echo "$out"; echo "FAIL: the packaged Python module does not run"; status=1; }
  grep -q "^$work/unpacked/usr/$python_site/zentiq/__init__.py True True$" <<<"$out" ||
    { echo "$out"; echo "FAIL: the packaged Python module is not the one imported, or limits wrong"; status=1; }
  echo "python: $out"
fi
exit $status
