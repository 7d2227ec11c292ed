#!/usr/bin/env bash
# cmake --install into an empty folder: the program, the configuration maker,
# the two tools under names that say what they are, and man pages that render
# without warnings.
#   test_install.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 src=$3
build=$(dirname "$vz")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/usr" >/dev/null
for f in bin/voduzazed bin/voduzazed-cfgmaker bin/voduzazed-test-agent bin/voduzazed-lab-ca; do
  [ -x "$tmp/usr/$f" ] || fail "$f not installed"
done
# Each page with a text that must appear in it once rendered.
for page_text in "voduzazed.1:ZEQ Daemon uptime" "voduzazed-cfgmaker.1:ROWS THAT ARE LEFT OUT"; do
  page="$tmp/usr/share/man/man1/${page_text%%:*}"
  [ -f "$page" ] || fail "man page $page not installed"
  warnings=$(groff -ww -z -man "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
  MANWIDTH=80 man -l "$page" 2>"$tmp/man.err" | grep -q "${page_text#*:}" || fail "$page does not render"
  [ ! -s "$tmp/man.err" ] || fail "man warns on $page: $(cat "$tmp/man.err")"
done

# The installed tools work under their new names.
"$tmp/usr/bin/voduzazed-test-agent" --help >/dev/null 2>&1 || fail "agent --help"
"$tmp/usr/bin/voduzazed-cfgmaker" --help | grep -q '^usage: voduzazed-cfgmaker' || fail "cfgmaker --help"
"$tmp/usr/bin/voduzazed-lab-ca" "$tmp/ca" >/dev/null || fail "lab CA"
[ -f "$tmp/ca/lanternfield.pem" ] || fail "lab CA made no lanternfield.pem"
out=$("$tmp/usr/bin/voduzazed" a b c 2>&1) && fail "usage accepted" || true
case $out in usage:*) ;; *) fail "no usage line: $out" ;; esac
echo "installed: program, configuration maker, tools and man pages"
