#!/usr/bin/env bash
# cmake --install into an empty folder: the program, the configuration maker,
# the two tools under names that say what they are (and give in their
# messages), and manual pages that render without warnings.
#   test_install.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 src=$3
build=$(dirname "$vz")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/usr" >/dev/null
for f in bin/voduzazed bin/voduzazed-cfgmaker bin/voduzazed-test-agent bin/voduzazed-lab-ca \
  lib/nagios/plugins/check_zeq; do
  [ -x "$tmp/usr/$f" ] || fail "$f not installed"
done
# Every program has its manual page, compressed, rendering without warnings,
# each with a text that must appear in it.
for page_text in "voduzazed:ZEQ Daemon uptime" "voduzazed-cfgmaker:ROWS THAT ARE LEFT OUT" \
  "voduzazed-test-agent:--max-tls" "voduzazed-lab-ca:--untrusted" "check_zeq:@10:20"; do
  name=${page_text%%:*}
  page="$tmp/usr/share/man/man1/$name.1.gz"
  [ -f "$page" ] || fail "man page of $name not installed"
  warnings=$(zcat "$page" | groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $name.1: $warnings"
  MANWIDTH=80 man -l "$page" >"$tmp/$name.txt" 2>"$tmp/man.err" || fail "man $name.1"
  grep -q -- "${page_text#*:}" "$tmp/$name.txt" || fail "$name.1 does not render"
  [ ! -s "$tmp/man.err" ] || fail "man warns on $name.1: $(cat "$tmp/man.err")"
done

bin=$tmp/usr/bin
# The installed tools work under their new names, and say so.
"$bin/voduzazed-test-agent" --help >"$tmp/out" 2>&1 || fail "agent --help"
grep -q "^usage: voduzazed-test-agent " "$tmp/out" || fail "agent usage: $(cat "$tmp/out")"
out=$("$bin/voduzazed-test-agent" --bogus 2>&1) && fail "agent took --bogus" || true
case $out in "voduzazed-test-agent: unknown option '--bogus'"*) ;; *) fail "agent: $out" ;; esac
help=$("$bin/voduzazed-cfgmaker" --help) || fail "cfgmaker --help: status"
[[ $help == "usage: voduzazed-cfgmaker"* ]] || fail "cfgmaker --help: $help"

# The lab CA: its option before or after the folder; unknown options and a
# second folder refused with its usage, under its installed name.
"$bin/voduzazed-lab-ca" "$tmp/ca" >/dev/null || fail "lab CA"
[ -f "$tmp/ca/lanternfield.pem" ] || fail "lab CA made no lanternfield.pem"
"$bin/voduzazed-lab-ca" --untrusted "$tmp/ca2" >/dev/null || fail "lab CA --untrusted DIR"
"$bin/voduzazed-lab-ca" "$tmp/ca3" --untrusted >/dev/null || fail "lab CA DIR --untrusted"
for d in ca2 ca3; do [ -f "$tmp/$d/untrusted-ca.pem" ] || fail "$d: no untrusted CA"; done
[ ! -e "$tmp/--untrusted" ] || fail "the option was taken for a folder"
usage_ca="usage: voduzazed-lab-ca [--untrusted] DIR"
while IFS='|' read -r what args first; do
  rc=0
  # shellcheck disable=SC2086
  out=$("$bin/voduzazed-lab-ca" $args 2>&1 >/dev/null) || rc=$?
  [ $rc -eq 2 ] || fail "lab CA $what: status $rc"
  [ "$out" = "$first"$'\n'"$usage_ca" ] || fail "lab CA $what: $out"
done <<CASES
unknown option|--force $tmp/ca4|voduzazed-lab-ca: unknown option '--force'
two folders|$tmp/ca4 $tmp/ca5|voduzazed-lab-ca: one folder only (got $tmp/ca4 and $tmp/ca5)
no folder|--untrusted|voduzazed-lab-ca: no folder given
CASES
[ ! -e "$tmp/ca4" ] || fail "a refused command line made a folder"
help=$("$bin/voduzazed-lab-ca" --help) || fail "lab CA --help: status"
[ "${help%%$'\n'*}" = "$usage_ca" ] || fail "lab CA --help: $help"

out=$("$bin/voduzazed" a b c 2>&1) && fail "usage accepted" || true
case $out in usage:*) ;; *) fail "no usage line: $out" ;; esac
version=$("$bin/voduzazed" --version) || fail "--version: status"
[[ $version =~ ^voduzazed\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version: $version"
# The plugin, where the engines look for it: a bad command line is UNKNOWN.
plugin=$tmp/usr/lib/nagios/plugins/check_zeq
rc=0
out=$("$plugin" -H h -u u -o core:a -w 20:10) || rc=$?
[ $rc -eq 3 ] || fail "check_zeq: status $rc for a bad range"
[ "$out" = "ZEQ UNKNOWN - -w range '20:10' for core:a does not read: start 20 above end 10" ] ||
  fail "check_zeq: $out"
version=$("$plugin" --version) || fail "check_zeq --version: status"
[[ $version =~ ^check_zeq\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "check_zeq --version: $version"
echo "installed: program, configuration maker, plugin, tools and manual pages"
