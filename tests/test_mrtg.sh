#!/usr/bin/env bash
# The real MRTG polling voduzazed against the agent stand-in: what MRTG
# stores must be the agent's values, or unknown -- never a number taken from
# another report line. Several targets share one fresh credentials folder and
# MRTG polls them in parallel (Forks), so its first run starts several first
# runs of voduzazed at once: every one of them must store its values.
#   test_mrtg.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
. "$src/tests/mrtg_common.sh"
cat > "$tmp/values.txt" <<'VALUES'
core:sysUpTime displayString 12 days, 03:14:07
core:inOctets counter 1845123
core:outOctets counter 922871
VALUES
start_agent agent port 127.0.0.1:0 "$tmp/values.txt"
[ -n "$port" ] || fail "zeq-agent did not start"

# The same agent over IPv6, where this machine has the loopback address ::1.
start_agent agent6 port6 '[::1]:0' "$tmp/values.txt"
[ -n "$port6" ] || echo "no IPv6 loopback address (::1) here: the IPv6 target is left out"

mkdir -p "$tmp/work" "$tmp/www"
cp "$tmp/ca/lanternfield.pem" "$tmp/work/"
# Each target's command names its own user: MRTG runs a command only once
# per pass however many targets give it.
target() {  # name, variable 1, variable 2[, host:port]
  # The brackets of an IPv6 target are shell pattern characters: quoted.
  cat <<CFG
Target[$1]: \`cd $tmp/work && $vz '${4:-127.0.0.1:$port}' mrtg-$1 $2 $3\`
Title[$1]: $1
PageTop[$1]: <h1>$1</h1>
MaxBytes[$1]: 100000000
Options[$1]: gauge
CFG
}
shared=(good shared2 shared3 shared4 shared5 shared6)
{
  echo "WorkDir: $tmp/www"
  echo "Forks: 8"
  for t in "${shared[@]}"; do target "$t" core:inOctets core:outOctets; done
  target nosuch core:inOctets core:noSuchObject
  [ -z "$port6" ] || target v6 core:inOctets core:outOctets "[::1]:$port6"
} > "$tmp/mrtg.cfg"

run_mrtg() { (cd "$tmp" && env LANG=C mrtg mrtg.cfg >>"$tmp/mrtg.out" 2>&1) || true; }
first_line() { head -n 1 "$tmp/www/$1.log" 2>/dev/null | cut -d' ' -f2-; }

# The first MRTG run: every target's first poll at once, in a folder without
# a key.
run_mrtg
for t in "${shared[@]}"; do
  [ "$(first_line "$t")" = "1845123 922871" ] ||
    fail "first run: target $t stored '$(first_line "$t")'; mrtg said: $(tail -n 20 "$tmp/mrtg.out")"
done
# The one line expected is the unknown object's, named by the agent's answer.
named="voduzazed: the agent answered noSuchName for core:noSuchObject (variable 2)"
grep -qx "$named" "$tmp/mrtg.out" || fail "the unknown object was not named under mrtg"
complaints=$(grep "voduzazed" "$tmp/mrtg.out" | grep -vx "$named" || true)
[ -z "$complaints" ] || fail "voduzazed complained under mrtg: $complaints"

for _ in 1 2; do sleep 1; run_mrtg; done
[ "$(first_line good)" = "1845123 922871" ] || fail "good target stored '$(first_line good)'"
grep -q "12 days, 03:14:07" "$tmp/www/good.html" || fail "uptime text missing from good.html"
grep -q "127.0.0.1" "$tmp/www/good.html" || fail "target name missing from good.html"
[ "$(first_line nosuch)" = "-1 -1" ] || fail "error status stored '$(first_line nosuch)'"
if [ -n "$port6" ]; then
  [ "$(first_line v6)" = "1845123 922871" ] || fail "IPv6 target stored '$(first_line v6)'"
  grep -qF "[::1]" "$tmp/www/v6.html" || fail "IPv6 target name missing from v6.html"
fi

# The agent goes away: both values become unknown.
kill "$agent"; wait "$agent" 2>/dev/null || true; agent=
sleep 1; run_mrtg
[ "$(first_line good)" = "-1 -1" ] || fail "stopped agent stored '$(first_line good)'"
echo "mrtg stored the agent's values, and unknown where there were none"
