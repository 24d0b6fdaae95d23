#!/usr/bin/env bash
# The install tree honours the prefix and DESTDIR:
#   cmake --install <build> --prefix P          puts everything under P
#   DESTDIR=D cmake --install <build> --prefix /usr   under D/usr
#
#   check_install.sh <cmake> <build dir> <expect the CLI: 0|1>
set -euo pipefail
cmake=$1 build=$2 expect_cli=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/zentiq-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
status=0

check_tree() {  # check_tree <root> <prefix as seen inside root>
  local root=$1 prefix=$2
  local files=(lib/ladspa/zentiq.so share/ladspa/rdf/zentiq.rdf)
  files+=(lib/lv2/zentiq.lv2/{manifest,zentiq,presets}.ttl lib/lv2/zentiq.lv2/zentiq_lv2.so)
  [ "$expect_cli" = 1 ] && files+=(bin/zentiq share/man/man1/zentiq.1)
  for f in "${files[@]}"; do
    if [ -f "$root$prefix/$f" ] || [ -f "$root$prefix/$f.gz" ]; then
      echo "ok: $prefix/$f"
    else
      echo "FAIL: $prefix/$f missing under $root"; status=1
    fi
  done
  # The installed documentation, its links resolving within the installed tree.
  local doc=$root$prefix/share/doc/zentiq
  if [ -f "$doc/README.md" ] && [ -f "$doc/docs/tool.md" ]; then
    "$(dirname "$0")/../scripts/check_links.py" "$doc/README.md" "$doc"/docs/*.md || status=1
  else
    echo "FAIL: README.md or docs/tool.md missing under $doc"; status=1
  fi
  # Nothing may land outside the prefix.
  local stray
  stray=$(cd "$root" && find . -type f | grep -v "^.$prefix/" || true)
  [ -z "$stray" ] || { echo "FAIL: installed outside $prefix:"; echo "$stray"; status=1; }
  # The installed library is the plug-in library, loadable from there.
  if command -v analyseplugin >/dev/null; then
    LADSPA_PATH="$root$prefix/lib/ladspa" analyseplugin zentiq.so | grep -q 'Plugin Label: "zntq_5dot1"' ||
      { echo "FAIL: analyseplugin cannot load the installed library"; status=1; }
  fi
  # The installed bundle, as LV2 hosts find it there.
  if command -v lv2ls >/dev/null; then
    [ "$(LV2_PATH="$root$prefix/lib/lv2" lv2ls | grep -c '^urn:zentiq:')" = 6 ] ||
      { echo "FAIL: lv2ls does not list the six installed LV2 plug-ins"; status=1; }
  fi
}

"$cmake" --install "$build" --prefix "$work/p" >/dev/null
check_tree "$work/p" ""
DESTDIR="$work/d" "$cmake" --install "$build" --prefix /usr >/dev/null
check_tree "$work/d" /usr
exit $status
