#!/usr/bin/env bash
# Many agents through one exporter, scraped by a real Prometheus every 2 s.
# 200 targets on loopback: agent stand-ins, each the target of ten modules
# that ask as ten users (one kept session per agent and user). For 60 s: no
# failed scrape, every series of every target present, no session made
# again; the exporter's CPU and peak memory are printed (for BENCHMARKS.md).
# Then the agents of 20 targets are replaced by listeners that take
# connections and never answer (no TLS handshake completes) and those of 20
# more are stopped: they read zeq_up 0 within their own deadline, while the
# other 160 keep zeq_up 1 and a scrape_duration_seconds below a second.
#   test_exporter_load.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
# EXPORTER_LOAD_TARGETS (a multiple of 10), EXPORTER_LOAD_SECONDS and
# EXPORTER_LOAD_FAULT_SECONDS scale it; the sanitizer build (each of its
# processes several times the size) runs 40 targets for 20 s and 16 s.
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
if [ "${VODUZAZED_SANITIZE:-OFF}" = ON ]; then
  targets=${EXPORTER_LOAD_TARGETS:-40} seconds=${EXPORTER_LOAD_SECONDS:-20}
  fault_seconds=${EXPORTER_LOAD_FAULT_SECONDS:-16}
else
  targets=${EXPORTER_LOAD_TARGETS:-200} seconds=${EXPORTER_LOAD_SECONDS:-60}
  fault_seconds=${EXPORTER_LOAD_FAULT_SECONDS:-30}
fi
. "$src/tests/prometheus_common.sh"
users=10
[ $((targets % users)) -eq 0 ] && [ "$targets" -ge $((3 * users)) ] ||
  fail "EXPORTER_LOAD_TARGETS=$targets: a multiple of $users, at least $((3 * users))"
nagents=$((targets / users))
# A tenth of the agents swallow connections, a tenth are stopped (one each
# at least); the rest keep answering.
nbad=$((nagents / 10 > 0 ? nagents / 10 : 1))
steady=$(((nagents - 2 * nbad) * users))

# Each module asks one user's session for a three-row table and a scalar:
# 6 + 1 values, zeq_up, zeq_agent_info, zeq_scrape_duration_seconds,
# zeq_scrape_timeout_seconds, zeq_tls_agent_cert_expiry_timestamp_seconds.
per_target=12
{
  echo "modules:"
  for ((u = 0; u < users; u++)); do
    cat <<EOF
  u$u:
    user: load$u
    tables:
      - table: if-ifTable
        columns: [ifInOctets, ifOutOctets]
        labels: [ifDescr]
    scalars: [env:cpuLoad]
EOF
  done
} >"$tmp/exporter.yml"

agent_pids=() agent_ports=()
for ((a = 0; a < nagents; a++)); do
  start_agent "agent$a" "$src/examples/agent-values.txt"
  agent_pids+=("$agent_pid") agent_ports+=("$agent_port")
done
start_exporter exporter "$tmp/exporter.yml"

# part A: the agents of a part: stop (the first nbad), swallow (the next
# nbad), steady (the rest).
part() {
  if [ "$1" -lt "$nbad" ]; then echo stop; elif [ "$1" -lt $((2 * nbad)) ]; then echo swallow; else echo steady; fi
}
# Prometheus: every agent a target of every module (the module and the part
# as labels), through the exporter; scraped every 2 s with a 2 s timeout.
{
  cat <<EOF
global:
  scrape_interval: 2s
  scrape_timeout: 2s
scrape_configs:
  - job_name: zeq
    metrics_path: /probe
    static_configs:
EOF
  for ((u = 0; u < users; u++)); do
    for p in stop swallow steady; do
      list=
      for ((a = 0; a < nagents; a++)); do
        [ "$(part "$a")" = "$p" ] && list+="'127.0.0.1:${agent_ports[a]}', "
      done
      echo "      - targets: [${list%, }]"
      echo "        labels: {__param_module: u$u, module: u$u, part: $p}"
    done
  done
  cat <<EOF
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: 127.0.0.1:$exporter_port
EOF
} >"$tmp/prometheus.yml"
start_prometheus prometheus "$tmp/prometheus.yml"
p=$prom_port

# count_of EXPR: the value of a count() query, 0 when it selects nothing.
count_of() { local v; v=$(value_of "$p" "$1"); echo "${v:-0}"; }
expect_count() {
  local got
  got=$(count_of "$1")
  [ "$got" = "$2" ] || fail "$3: $1 is $got, not $2"
}

echo "$targets targets ($nagents agents x $users users), scraped every 2 s"
# The first scrapes make every session; then the run begins.
await "$p" "count(zeq_up{job=\"zeq\"} == 1)" "$targets" 120
ok0=$(metric 'voduzazed_exporter_scrapes_total\{.*result="success".*\}')
failed0=$(metric 'voduzazed_exporter_scrapes_total\{.*result="[^s][^"]*".*\}')
hs0=$(metric voduzazed_exporter_tls_handshakes_total)
cpu0=$(cpu_ticks) t0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(cpu_ticks) t1=$(date +%s.%N)
ok1=$(metric 'voduzazed_exporter_scrapes_total\{.*result="success".*\}')
failed1=$(metric 'voduzazed_exporter_scrapes_total\{.*result="[^s][^"]*".*\}')
hs1=$(metric voduzazed_exporter_tls_handshakes_total)
hwm=$(hwm_kib)

r="${seconds}s"
scrapes=$((ok1 - ok0))
[ "$scrapes" -gt 0 ] || fail "no scrape in ${seconds} s"
[ $((failed1 - failed0)) -eq 0 ] || fail "$((failed1 - failed0)) scrapes failed at the exporter"
expect_count "count(min_over_time(up{job=\"zeq\"}[$r]) == 1)" "$targets" "a scrape failed at Prometheus"
expect_count "count(min_over_time(zeq_up{job=\"zeq\"}[$r]) == 1)" "$targets" "an agent read zeq_up 0"
expect_count "count(count by (instance, module) ({__name__=~\"zeq_.*\",job=\"zeq\"}) == $per_target)" \
  "$targets" "targets with their $per_target series"
expect_count "count({__name__=~\"zeq_.*\",job=\"zeq\"})" $((targets * per_target)) "series"
[ "$hs1" -eq "$hs0" ] || fail "$((hs1 - hs0)) TLS handshakes during the run: kept sessions were lost"
prom_scrapes=$(count_of "sum(count_over_time(up{job=\"zeq\"}[$r]))")
max_ok=$(value_of "$p" "max(max_over_time(scrape_duration_seconds{job=\"zeq\"}[$r]))")

hz=$(getconf CLK_TCK)
awk -v c0="$cpu0" -v c1="$cpu1" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v n="$scrapes" \
  -v hwm="$hwm" -v targets="$targets" -v ps="$prom_scrapes" -v maxd="$max_ok" 'BEGIN {
  cpu = (c1 - c0) / hz; wall = t1 - t0; per = cpu / n
  printf "exporter: %.2f s CPU in %.1f s (%.1f %% of a core) for %d scrapes (%d seen by Prometheus), %.3f ms per scrape; longest scrape %.3f s\n", cpu, wall, 100 * cpu / wall, n, ps, per * 1000, maxd
  printf "exporter: peak resident memory %.1f MiB with %d kept sessions\n", hwm / 1024, targets
  if (per > 0) printf "targets per core: %d at a 15 s interval, %d at a 60 s interval\n", 15 / per, 60 / per
}'

# The faults: nbad agents stopped, nbad replaced by listeners that never
# answer on the same port (their kept sessions end with them).
stop_agent() {
  kill "${agent_pids[$1]}"
  wait "${agent_pids[$1]}" 2>/dev/null || true
  local keep=() q
  for q in "${pids[@]}"; do [ "$q" = "${agent_pids[$1]}" ] || keep+=("$q"); done
  pids=("${keep[@]}")
}
for ((a = 0; a < 2 * nbad; a++)); do
  stop_agent "$a"
  [ "$(part "$a")" = swallow ] && swallow "${agent_ports[a]}" $((fault_seconds + 120))
done
await "$p" "count(zeq_up{part=\"stop\"} == 0)" $((nbad * users)) 60
await "$p" "count(zeq_up{part=\"swallow\"} == 0)" $((nbad * users)) 60
grep -q . "$tmp/swallow.log" 2>/dev/null && fail "a listener that never answers did not start"
sleep "$fault_seconds"
r="${fault_seconds}s"
expect_count "count(min_over_time(zeq_up{part=\"steady\"}[$r]) == 1)" "$steady" "steady targets up"
expect_count "count(max_over_time(zeq_up{part!=\"steady\"}[$r]) == 0)" $((2 * nbad * users)) \
  "faulty targets down"
# Every scrape, those of the faulty agents included, ended within Prometheus's timeout.
expect_count "count(min_over_time(up{job=\"zeq\"}[$r]) == 1)" "$targets" "scrapes answered in time"
max_steady=$(value_of "$p" "max(max_over_time(scrape_duration_seconds{part=\"steady\"}[$r]))")
max_swallow=$(value_of "$p" "max(max_over_time(scrape_duration_seconds{part=\"swallow\"}[$r]))")
max_stop=$(value_of "$p" "max(max_over_time(scrape_duration_seconds{part=\"stop\"}[$r]))")
echo "with $((nbad * users)) targets swallowing and $((nbad * users)) stopped for ${fault_seconds} s: longest scrape of the $steady others ${max_steady} s (swallowing ${max_swallow} s, stopped ${max_stop} s)"
awk -v d="$max_steady" 'BEGIN { exit !(d != "" && d < 1) }' ||
  fail "a scrape of a steady target took ${max_steady} s"
echo "ok: $targets targets under load, and $steady of them unharmed by $((2 * nbad * users)) faulty ones"
