#!/usr/bin/env bash
# voduzazed-cfgmaker's configuration run by the real MRTG: one target per
# table row, whatever the row keys hold. Each target's log must hold its
# row's two values, and no key may run a command (no file x or y appears).
#   test_cfgmaker_mrtg.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
cfgmaker=$(dirname "$vz")/voduzazed-cfgmaker
. "$src/tests/mrtg_common.sh"
# Keys as the agent's values file writes them ("\ " is a blank), the MRTG
# target name each gets, and the row's two values.
rows=(
  '1|127.0.0.1_1|11|12'
  'ge-0/0/1|127.0.0.1_ge-0_0_1|21|22'
  'a\ b|127.0.0.1_a_b|31|32'
  "it's|127.0.0.1_it_s|41|42"
  '$(touch\ x)|127.0.0.1___touch_x_|51|52'
  '`touch\ y`|127.0.0.1__touch_y_|61|62'
  '";touch\ x;"\\|127.0.0.1___touch_x___|71|72'
  '\\`x|127.0.0.1___x|91|92'
)
all=
for c in $(seq 32 126); do [ "$c" = 44 ] || all+=$(printf "\\$(printf %03o "$c")"); done
all_esc=$(printf '%s' "$all" | sed -e 's/\\/\\\\/g' -e 's/ /\\ /g')
rows+=("-|127.0.0.1_$(printf '%s' "$all" | LC_ALL=C sed 's/[^A-Za-z0-9_.-]/_/g')|81|82")
{
  echo "core:sysDescr displayString Lab router <1> & co"
  for row in "${rows[@]}"; do
    IFS='|' read -r key _ in out <<<"$row"
    [ "$key" = - ] && continue
    echo "if:ifDescr,$key displayString row $in"
    echo "if:ifInOctets,$key counter $in"
    echo "if:ifOutOctets,$key counter $out"
  done
  # Every printable character but the comma in one key.
  echo "if:ifDescr,$all_esc displayString every character"
  echo "if:ifInOctets,$all_esc counter 81"
  echo "if:ifOutOctets,$all_esc counter 82"
  # A key no MRTG configuration can carry: skipped, with a message.
  echo 'if:ifDescr,two\nlines displayString broken'
} > "$tmp/values.txt"
start_agent agent port 127.0.0.1:0 "$tmp/values.txt"
[ -n "$port" ] || fail "zeq-agent did not start"

# A second agent over IPv6, where this machine has the loopback address ::1:
# its targets carry the address in brackets, which MRTG must leave alone.
printf '%s\n' 'if:ifDescr,7 displayString v6 row' 'if:ifInOctets,7 counter 701' \
  'if:ifOutOctets,7 counter 702' > "$tmp/values6.txt"
start_agent agent6 port6 '[::1]:0' "$tmp/values6.txt"
agents=("mrtg@127.0.0.1:$port")
if [ -n "$port6" ]; then
  agents+=("mrtg@[::1]:$port6")
  rows+=('-|__1_7|701|702')
else
  echo "no IPv6 loopback address (::1) here: the IPv6 agent is left out"
fi

# The credentials folder holds only the CA file: cfgmaker makes the key.
mkdir -p "$tmp/creds" "$tmp/www" "$tmp/run"
cp "$tmp/ca/lanternfield.pem" "$tmp/creds/"
cd "$tmp/run"
status=0
"$cfgmaker" --credentials "$tmp/creds" --output mrtg.cfg \
  --global "WorkDir: $tmp/www" --global "Options[_]: gauge" \
  --table if-ifTable --in ifInOctets --out ifOutOctets --descr ifDescr \
  "${agents[@]}" 2>"$tmp/cfgmaker.err" || status=$?
[ "$status" = 0 ] || fail "cfgmaker status $status: $(cat "$tmp/cfgmaker.err")"
[ -s "$tmp/creds/voduzazed.pem" ] || fail "no key made in the credentials folder"
grep -q "row 'two\\\\nlines' skipped: its key holds a line break" "$tmp/cfgmaker.err" ||
  fail "no message for the skipped key: $(cat "$tmp/cfgmaker.err")"
[ "$(grep -c '^Target\[' mrtg.cfg)" = "${#rows[@]}" ] || fail "not one target per row: $(grep '^Target' mrtg.cfg)"
grep '^Target\[' mrtg.cfg | grep -qv '^Target\[[A-Za-z0-9_.-]*\]: ' && fail "unsafe target name"

if [ -n "$port6" ]; then
  grep -qF " '[::1]:$port6' mrtg " mrtg.cfg || fail "IPv6 address not quoted: $(grep '^Target\[__1' mrtg.cfg)"
fi

run_mrtg() { env LANG=C mrtg mrtg.cfg >>"$tmp/mrtg.out" 2>&1 || true; }
run_mrtg; sleep 1; run_mrtg
for row in "${rows[@]}"; do
  IFS='|' read -r key name in out <<<"$row"
  grep -qF "Target[$name]: " mrtg.cfg || fail "no target $name"
  # MRTG names the files after the target name in lower case.
  log=$tmp/www/$(printf '%s' "$name" | tr A-Z a-z).log
  [ -f "$log" ] || fail "no log for $name: $(tail -5 "$tmp/mrtg.out")"
  got=$(head -n 1 "$log" | cut -d' ' -f2-)
  [ "$got" = "$in $out" ] || fail "$name stored '$got', not '$in $out'"
done
grep -q "Lab router &lt;1&gt; &amp; co" "$tmp/www/127.0.0.1_1.html" || fail "sysDescr missing from the page"
# A key that ran would have made x or y in a folder a target runs in: MRTG's
# own (run), its WorkDir (www) or the credentials folder, all under $tmp.
found=$(find "$tmp" \( -name x -o -name y \) 2>/dev/null)
[ -z "$found" ] || fail "a key ran a command: $found"
echo "mrtg polled every row under its own name; no key ran a command"
