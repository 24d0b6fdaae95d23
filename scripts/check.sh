#!/usr/bin/env bash
# Style and static analysis of what changed since the merge base with the main
# branch (ZENTIQ_CHECK_BASE, default main, else origin/main):
#   - the changed lines of C and C++ files as .clang-format has them;
#   - clang-tidy (.clang-tidy) on the changed translation units of src/ and
#     tools/, or on all of them when a header there changed; any finding fails;
#   - every relative link of the Markdown pages resolving (scripts/check_links.py).
# On the main branch itself (nothing changed since the merge base, as in CI on a
# clean clone) the whole tree is checked instead: every C and C++ file against
# .clang-format and clang-tidy on every unit of src/ and tools/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
base_ref=${ZENTIQ_CHECK_BASE:-main}
git rev-parse -q --verify "$base_ref^{commit}" >/dev/null || base_ref=origin/main
base=$(git merge-base HEAD "$base_ref")
status=0

whole=0
[ "$base" = "$(git rev-parse HEAD)" ] && whole=1

if [ $whole = 1 ]; then
  echo "== formatting of every C and C++ file (nothing changed since ${base:0:12}) =="
  if out=$(git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format-14 --dry-run -Werror 2>&1); then
    echo "ok"
  else
    echo "$out"
    echo "FAIL: files differ from .clang-format (clang-format-14 -i fixes them)"
    status=1
  fi
else
  echo "== formatting of the lines changed since ${base:0:12} =="
  out=$(git clang-format-14 --diff --extensions c,cpp,h "$base" -- 2>&1 || true)
  if grep -q '^diff\|^@@' <<<"$out"; then
    echo "$out"
    echo "FAIL: changed lines differ from .clang-format (git clang-format-14 $base fixes them)"
    status=1
  else
    echo "ok"
  fi
fi

echo "== clang-tidy on src/ and tools/ =="
changed=$(git diff --name-only --diff-filter=ACMR "$base" -- src tools)
if [ $whole = 1 ] || grep -q '\.h$' <<<"$changed"; then
  units=$(git ls-files 'src/*.cpp' 'tools/*.cpp')
else
  units=$(grep '\.cpp$' <<<"$changed" || true)
fi
if [ -z "$units" ]; then
  echo "no changed source in src/ or tools/"
else
  cmake --preset x86-64 >/dev/null
  if out=$(xargs -P "$(nproc)" -n 1 clang-tidy-14 -p build/test-x86-64 --quiet <<<"$units" 2>&1); then
    echo "ok: $(wc -w <<<"$units") files"
  else
    grep -E -A3 '(warning|error):' <<<"$out" || echo "$out"
    echo "FAIL: clang-tidy"
    status=1
  fi
fi
echo "== relative links of the Markdown pages =="
git ls-files -z '*.md' | xargs -0 scripts/check_links.py || status=1
exit $status
