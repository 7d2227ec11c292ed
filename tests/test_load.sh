#!/usr/bin/env bash
# First runs started together: in each of several fresh folders, 16 runs at
# once (MRTG with Forks, targets sharing one credentials folder); every run
# prints its report (that one key is made and used by all is the credentials
# tests' to show, from the runs' file calls). Then sustained
# polling: many voduzazed runs, four at a time, against one agent stand-in. Every run must print the exact report and exit 0, and the agent
# (which forks a child per connection) must not grow per connection: neither
# in resident memory, nor in open descriptors, nor in processes left behind.
# Then a faulty agent: every run fails cleanly with its message and none
# hangs.
#   test_load.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
runs=${LOAD_RUNS:-300}
warm=20
fault_runs=40
parallel=4
margin_kib=256
first_rounds=${LOAD_FIRST_ROUNDS:-5}
first_together=16

tmp=$(mktemp -d)
agents=()
cleanup() {
  for a in "${agents[@]}"; do
    kill "$a" 2>/dev/null || true
    wait "$a" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$src/tools/make-ca" "$tmp/ca" >/dev/null
cat > "$tmp/values.txt" <<'VALUES'
core:sysUpTime displayString 12 days, 03:14:07
core:inOctets counter 1845123
core:outOctets counter 922871
VALUES

# start_agent PORTFILE [--fault MODE]: the agent's pid in $agent_pid, its port
# in $agent_port.
start_agent() {
  local portfile=$1
  shift
  "$agent_bin" --listen 127.0.0.1:0 --port-file "$portfile" --values "$tmp/values.txt" \
    --cert "$tmp/ca/agent-cert.pem" --key "$tmp/ca/agent-key.pem" \
    --ca "$tmp/ca/lanternfield.pem" "$@" 2>>"$tmp/agent.err" &
  agent_pid=$!
  agents+=("$agent_pid")
  for _ in $(seq 200); do
    grep -q . "$portfile" 2>/dev/null && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.05
  done
  agent_port=$(cat "$portfile" 2>/dev/null || true)
  [ -n "$agent_port" ] || { cat "$tmp/agent.err"; fail "zeq-agent did not start"; }
}

# The pids of a process and all its descendants.
tree() {
  ps -e -o pid= -o ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        for (depth = 0; q != "" && q != 0 && depth < 64; depth++) {
          if (q == root) { print p; break }
          q = parent[q]
        }
      }
    }'
}
tree_rss_kib() {
  local total=0 pid rss
  for pid in $(tree "$1"); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${rss:-0}))
  done
  echo "$total"
}
# Waits (at most 10 s) until the agent has served every connection: no
# child left, zombies included.
settle() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || fail "agent $1 died: $(tail -n 5 "$tmp/agent.err")"
    [ "$(tree "$1" | wc -l)" -eq 1 ] && return 0
    sleep 0.1
  done
  fail "agent $1 still has children 10 s after the last run: $(tree "$1" | tr '\n' ' ')"
}
fd_count() { ls "/proc/$1/fd" | wc -l; }

# poll_range FIRST LAST PORT DIR: runs voduzazed for every number in the
# range, $parallel at a time, each under a time limit; keeps each run's
# output, errors and status in DIR.
poll_range() {
  local first=$1 last=$2 port=$3 dir=$4
  mkdir -p "$dir"
  seq "$first" "$last" | xargs -P "$parallel" -I{} \
    bash -c 'cd "$1" && timeout 20 "$2" "127.0.0.1:$3" load core:inOctets core:outOctets \
               >"$4/{}.out" 2>"$4/{}.err"; echo $? >"$4/{}.rc"' \
    _ "$tmp/work" "$vz" "$port" "$dir"
}

start_agent "$tmp/port"
port=$agent_port pid=$agent_pid

expected=$'1845123\n922871\nZEQ Daemon uptime 12 days, 03:14:07\n127.0.0.1'

# first_round N: $first_together first runs at once in the fresh folder
# $tmp/first-N; each must print the report.
first_round() {
  local dir=$tmp/first-$1 i runs=()
  mkdir -p "$dir/out"
  cp "$tmp/ca/lanternfield.pem" "$dir/"
  for i in $(seq "$first_together"); do
    (cd "$dir" && timeout 20 "$vz" "127.0.0.1:$port" load core:inOctets core:outOctets \
       >"out/$i.out" 2>"out/$i.err"; echo $? >"out/$i.rc") &
    runs+=($!)
  done
  wait "${runs[@]}"  # not the agents, which are children of this shell too
  for i in $(seq "$first_together"); do
    [ "$(cat "$dir/out/$i.rc")" = 0 ] ||
      fail "first-run round $1, run $i: status $(cat "$dir/out/$i.rc"), stderr: $(cat "$dir/out/$i.err")"
    [ "$(cat "$dir/out/$i.out")" = "$expected" ] || fail "first-run round $1, run $i printed: $(cat "$dir/out/$i.out")"
    [ ! -s "$dir/out/$i.err" ] || fail "first-run round $1, run $i wrote to stderr: $(cat "$dir/out/$i.err")"
  done
  [ "$(stat -c %a "$dir/voduzazed.pem")" = 600 ] || fail "first-run round $1: voduzazed.pem is not private"
  ! ls "$dir"/*.tmp "$dir"/*.bad* >/dev/null 2>&1 || fail "first-run round $1 left: $(ls "$dir")"
}
for round in $(seq "$first_rounds"); do first_round "$round"; done
settle "$pid"
echo "$first_rounds rounds of $first_together first runs started together: every report whole"
mkdir "$tmp/work"
cp "$tmp/ca/lanternfield.pem" "$tmp/work/"
# The first run makes the key and certificate; the parallel runs then share
# them (as MRTG's polls of one working folder do).
(cd "$tmp/work" && timeout 60 "$vz" "127.0.0.1:$port" load core:inOctets core:outOctets >/dev/null) ||
  fail "first run failed"

check_runs() {  # DIR FIRST LAST
  local i
  for i in $(seq "$2" "$3"); do
    [ "$(cat "$1/$i.rc")" = 0 ] || fail "run $i: status $(cat "$1/$i.rc"), stderr: $(cat "$1/$i.err")"
    [ "$(cat "$1/$i.out")" = "$expected" ] || fail "run $i printed: $(cat "$1/$i.out")"
    [ ! -s "$1/$i.err" ] || fail "run $i wrote to stderr: $(cat "$1/$i.err")"
  done
}

poll_range 1 "$warm" "$port" "$tmp/good"
check_runs "$tmp/good" 1 "$warm"
settle "$pid"
rss_warm=$(tree_rss_kib "$pid")
fds_warm=$(fd_count "$pid")

t0=$(date +%s.%N)
poll_range $((warm + 1)) "$runs" "$port" "$tmp/good"
t1=$(date +%s.%N)
check_runs "$tmp/good" $((warm + 1)) "$runs"
settle "$pid"
rss_end=$(tree_rss_kib "$pid")
fds_end=$(fd_count "$pid")

awk -v n=$((runs - warm)) -v p="$parallel" -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "throughput: %d polls, %d at a time, in %.2f s: %.1f polls/s (each run under timeout and bash)\n", \
         n, p, t1 - t0, n / (t1 - t0) }'
echo "agent after $warm runs: ${rss_warm} KiB, $fds_warm descriptors;" \
     "after $runs runs: ${rss_end} KiB, $fds_end descriptors"
[ "$fds_end" -eq "$fds_warm" ] || fail "agent descriptors grew from $fds_warm to $fds_end"
[ "$rss_end" -le $((rss_warm + margin_kib)) ] ||
  fail "agent memory grew from ${rss_warm} KiB to ${rss_end} KiB over $((runs - warm)) runs"

# A faulty agent: it closes the connection in the middle of the reply's body.
# Every run must fail the exchange with its message and status -1 (255), in
# time, and print no report line.
start_agent "$tmp/fault-port" --fault close-in-body
poll_range 1 "$fault_runs" "$agent_port" "$tmp/fault"
for i in $(seq "$fault_runs"); do
  rc=$(cat "$tmp/fault/$i.rc")
  [ "$rc" != 124 ] || fail "fault run $i hung (killed after 20 s)"
  [ "$rc" = 255 ] || fail "fault run $i: status $rc, stderr: $(cat "$tmp/fault/$i.err")"
  grep -qx "voduzazed: var query failed" "$tmp/fault/$i.err" ||
    fail "fault run $i: stderr was: $(cat "$tmp/fault/$i.err")"
  [ ! -s "$tmp/fault/$i.out" ] || fail "fault run $i printed: $(cat "$tmp/fault/$i.out")"
done
settle "$agent_pid"

echo "$runs runs against one agent and $fault_runs against a faulty one: all as expected"
