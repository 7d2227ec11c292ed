#!/usr/bin/env bash
# Every program, the laboratory aids included, answers -V and --version with
# its name and the project's one version on one line of standard output, and
# -h and --help with its usage there, each with status 0 and nothing on
# standard error.
#   test_versions.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 agent=$2 src=$3
build=$(dirname "$vz")
fail() { echo "FAIL: $*"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

version=$(sed -n 's/^project(voduzazed VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"

# Each program and the name it goes by (voduzazed's usage names it as it
# was started: its path here).
programs=(
  "$vz|voduzazed"
  "$build/voduzazed-cfgmaker|voduzazed-cfgmaker"
  "$build/voduzazed-exporter|voduzazed-exporter"
  "$agent|zeq-agent"
  "$src/tools/make-ca|make-ca"
)
checked=0
for row in "${programs[@]}"; do
  IFS='|' read -r prog name <<<"$row"
  for flag in -V --version; do
    "$prog" "$flag" >"$tmp/out" 2>"$tmp/err" || fail "$name $flag: status $?"
    [ "$(cat "$tmp/out")" = "$name $version" ] || fail "$name $flag printed '$(cat "$tmp/out")', not '$name $version'"
    [ "$(wc -l <"$tmp/out")" = 1 ] || fail "$name $flag: more than one line"
    [ ! -s "$tmp/err" ] || fail "$name $flag wrote to standard error: $(cat "$tmp/err")"
    checked=$((checked + 1))
  done
  for flag in -h --help; do
    "$prog" "$flag" >"$tmp/out" 2>"$tmp/err" || fail "$name $flag: status $?"
    [[ "$(head -1 "$tmp/out")" == "usage: "*"$name "* ]] || fail "$name $flag begins '$(head -1 "$tmp/out")'"
    grep -q -e '--version' "$tmp/out" || fail "$name $flag does not mention --version"
    [ ! -s "$tmp/err" ] || fail "$name $flag wrote to standard error: $(cat "$tmp/err")"
    checked=$((checked + 1))
  done
done
echo "ok: $checked answers of ${#programs[@]} programs, version $version"
