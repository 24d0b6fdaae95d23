#!/usr/bin/env bash
# Validates the Turtle files of the LV2 bundle against the LV2 schemas that
# lv2_validate (lv2-dev, with sord_validate from sordi) installs. Passes only
# on 0 errors and 0 warnings; exit status 77 (test skipped) where the
# validator is not installed.
#
#   validate_bundle.sh <bundle folder>
set -uo pipefail
bundle=$1
for tool in lv2_validate sord_validate; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/deps.sh installs lv2-dev and sordi)"
    exit 77
  fi
done
shopt -s nullglob
files=("$bundle"/*.ttl)
if [ ${#files[@]} -eq 0 ]; then
  echo "no Turtle files in $bundle"
  exit 1
fi
report=$(lv2_validate "${files[@]}" 2>&1)
status=$?
# The validator skips files it cannot read: none of the bundle's may be.
ours=$(grep -F -e "$bundle" <<<"$report" | grep -i -e '^skipping' || true)
findings=$(grep -i -E '^(error|warning)' <<<"$report" || true)
summary=$(grep -E '^Found [0-9]+ errors' <<<"$report" || true)
echo "$summary"
if [ $status -ne 0 ] || [ -n "$ours" ] || [ -n "$findings" ] || [[ "$summary" != "Found 0 errors "* ]]; then
  echo "$report" | grep -v '^Skipping file /usr/'
  exit 1
fi
