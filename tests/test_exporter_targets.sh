#!/usr/bin/env bash
# Thousands of targets through one exporter, scraped by a real Prometheus at
# the usual 15 s interval (10 s timeout), a fifth of them never answering.
# 2,000 targets by default: 20 agents, each the target of 100 modules that
# ask as 100 users; 16 agents are stand-ins in their one-process mode (one
# kept session per agent and user, 1,600 in all), 4 are listeners that take
# connections and never send a byte, as agents behind a firewall do. For
# 2 minutes after every live target has answered once: no scrape of a live
# target fails or is refused (Prometheus's up and zeq_up stay 1), no session
# is made again (the exporter's own handshake and eviction counters), and
# every silent target is answered in time with zeq_up 0. The exporter's
# threads, memory and CPU are printed, and every count that went wrong.
#   test_exporter_targets.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
# Scaled by EXPORTER_TARGETS_AGENTS (at least 5; a fifth are silent),
# EXPORTER_TARGETS_USERS (modules per agent), EXPORTER_TARGETS_SECONDS, and
# EXPORTER_TARGETS_FLAGS (more exporter flags). The sanitizer build (each of
# its processes several times the size) runs 10 agents of 20 for 60 s.
# With EXPORTER_TARGETS_REPORT_ONLY=1 it prints the figures and exits 0
# whatever happened (bench/exporter-targets).
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
if [ "${VODUZAZED_SANITIZE:-OFF}" = ON ]; then
  nagents=${EXPORTER_TARGETS_AGENTS:-10} users=${EXPORTER_TARGETS_USERS:-20}
  seconds=${EXPORTER_TARGETS_SECONDS:-60}
else
  nagents=${EXPORTER_TARGETS_AGENTS:-20} users=${EXPORTER_TARGETS_USERS:-100}
  seconds=${EXPORTER_TARGETS_SECONDS:-120}
fi
. "$src/tests/prometheus_common.sh"
[ "$nagents" -ge 5 ] && [ "$users" -ge 1 ] && [ "$seconds" -ge 30 ] ||
  fail "EXPORTER_TARGETS_AGENTS=$nagents (at least 5), _USERS=$users, _SECONDS=$seconds (at least 30)"
nsilent=$((nagents / 5)) nlive=$((nagents - nagents / 5))
targets=$((nagents * users)) live=$((nlive * users)) silent=$((nsilent * users))
interval=15 timeout=10
# How long the first round may take: every live target is scraped once per
# interval, and all its sessions are made in that round.
warmup=$((interval * 6))

# Each module asks one user's session for a three-row table and a scalar:
# 6 + 1 values, zeq_up, zeq_agent_info, zeq_scrape_duration_seconds,
# zeq_scrape_timeout_seconds, zeq_tls_agent_cert_expiry_timestamp_seconds.
per_target=12
{
  echo "modules:"
  for ((u = 0; u < users; u++)); do
    cat <<EOF
  u$u:
    user: many$u
    tables:
      - table: if-ifTable
        columns: [ifInOctets, ifOutOctets]
        labels: [ifDescr]
    scalars: [env:cpuLoad]
EOF
  done
} >"$tmp/exporter.yml"

life=$((warmup + seconds + 300))
live_ports=() silent_ports=() agent_pids=()
for ((a = 0; a < nlive; a++)); do
  start_agent "agent$a" "$src/examples/agent-values.txt" --one-process
  live_ports+=("$agent_port") agent_pids+=("$agent_pid")
done
for ((a = 0; a < nsilent; a++)); do
  start_swallow "silent$a" "$life"
  silent_ports+=("$swallow_port")
done
# Room for every session. Prometheus shares its connections among the
# targets of a job, so it holds about as many as scrapes are in flight (some
# 300 here, most of them the silent targets' waits), all from one address:
# more than the default per address. The rest as the exporter decides.
# shellcheck disable=SC2086
start_exporter exporter "$tmp/exporter.yml" --session.max $((live + 100)) \
  --web.max-connections-per-address 1024 ${EXPORTER_TARGETS_FLAGS:-}

ports_list() {
  local list='' port
  for port in "$@"; do list+="'127.0.0.1:$port', "; done
  echo "[${list%, }]"
}
{
  cat <<EOF
global:
  scrape_interval: ${interval}s
  scrape_timeout: ${timeout}s
scrape_configs:
  - job_name: zeq
    metrics_path: /probe
    static_configs:
EOF
  for ((u = 0; u < users; u++)); do
    echo "      - targets: $(ports_list "${live_ports[@]}")"
    echo "        labels: {__param_module: u$u, module: u$u, part: live}"
    echo "      - targets: $(ports_list "${silent_ports[@]}")"
    echo "        labels: {__param_module: u$u, module: u$u, part: silent}"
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
p=$prom_port prom_pid=$served_pid

count_of() { local v; v=$(value_of "$p" "$1"); echo "${v:-0}"; }
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$exporter_pid/status"; }
problems=()
problem() {
  problems+=("$*")
  echo "  problem: $*"
}

echo "$targets targets: $live live ($nlive one-process stand-ins x $users users)," \
  "$silent silent ($nsilent listeners that never answer); every ${interval} s, timeout ${timeout} s"
# The first round makes every live target's session; the run begins when
# each has answered once (or the first round's time is up: what went wrong
# is counted below all the same).
t_start=$(date +%s)
up_now=0
for ((i = 0; i < warmup; i++)); do
  up_now=$(count_of "count(zeq_up{part=\"live\"} == 1)")
  [ "$up_now" = "$live" ] && break
  sleep 1
done
echo "first round: $up_now of $live live targets answered zeq_up 1 after $(($(date +%s) - t_start)) s"
[ "$up_now" = "$live" ] || problem "only $up_now of $live live targets answered once within ${warmup} s"

refused0=$(metric voduzazed_exporter_requests_refused_total)
hs0=$(metric voduzazed_exporter_tls_handshakes_total)
ev0=$(metric voduzazed_exporter_sessions_evicted_total)
# Clock ticks of the processes around the exporter: Prometheus, the stand-ins.
ticks_of() { cat "${@/%//stat}" 2>/dev/null | awk '{ s += $14 + $15 } END { print s + 0 }'; }
others0="$(ticks_of "/proc/$prom_pid") $(ticks_of "${agent_pids[@]/#//proc/}")"
cpu0=$(cpu_ticks) t0=$(date +%s.%N)
# Threads and scrapes in flight, every 5 s through the run.
max_threads=0 max_flight=0 samples=0
end=$(($(date +%s) + seconds))
for ((i = 0; i < seconds / 5 + 1; i++)); do
  [ "$(date +%s)" -lt "$end" ] || break
  sleep 5
  th=$(status_kib Threads)
  fl=$(metric voduzazed_exporter_scrapes_in_flight)
  [ "${th:-0}" -gt "$max_threads" ] && max_threads=$th
  [ "${fl:-0}" -gt "$max_flight" ] && max_flight=$fl
  samples=$((samples + 1))
done
left=$((end - $(date +%s)))
[ "$left" -gt 0 ] && sleep "$left"
cpu1=$(cpu_ticks) t1=$(date +%s.%N)
others1="$(ticks_of "/proc/$prom_pid") $(ticks_of "${agent_pids[@]/#//proc/}")"
prom_rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$prom_pid/status")
refused1=$(metric voduzazed_exporter_requests_refused_total)
hs1=$(metric voduzazed_exporter_tls_handshakes_total)
ev1=$(metric voduzazed_exporter_sessions_evicted_total)
threads=$(status_kib Threads) rss=$(status_kib VmRSS) hwm=$(hwm_kib)
fds=$(metric process_open_fds)

r="${seconds}s"
live_scrapes=$(count_of "sum(count_over_time(up{part=\"live\"}[$r]))")
# A scrape that Prometheus counts as failed (up 0): refused, cut, 503 or late.
live_failed=$(count_of "sum(count_over_time(up{part=\"live\"}[$r]) - sum_over_time(up{part=\"live\"}[$r]))")
# A scrape answered, but without the agent's answer (zeq_up 0).
live_down=$(count_of "sum(count_over_time(zeq_up{part=\"live\"}[$r]) - sum_over_time(zeq_up{part=\"live\"}[$r]))")
live_never_failed=$(count_of "count(min_over_time(up{part=\"live\"}[$r]) == 1 and min_over_time(zeq_up{part=\"live\"}[$r]) == 1)")
live_whole=$(count_of "count(count by (instance, module) ({__name__=~\"zeq_.*\",part=\"live\"}) == $per_target)")
silent_scrapes=$(count_of "sum(count_over_time(up{part=\"silent\"}[$r]))")
silent_failed=$(count_of "sum(count_over_time(up{part=\"silent\"}[$r]) - sum_over_time(up{part=\"silent\"}[$r]))")
silent_answered=$(count_of "count(min_over_time(up{part=\"silent\"}[$r]) == 1 and max_over_time(zeq_up{part=\"silent\"}[$r]) == 0)")
max_live=$(value_of "$p" "max(max_over_time(scrape_duration_seconds{part=\"live\"}[$r]))")
max_silent=$(value_of "$p" "max(max_over_time(scrape_duration_seconds{part=\"silent\"}[$r]))")

hz=$(getconf CLK_TCK)
echo "in ${seconds} s:"
echo "  live targets: $live_scrapes scrapes, $live_failed failed at Prometheus (refused, cut, 503 or late)," \
  "$live_down answered zeq_up 0; $live_never_failed of $live targets never failed; longest ${max_live:-?} s"
echo "  silent targets: $silent_scrapes scrapes, $silent_failed failed at Prometheus;" \
  "$silent_answered of $silent answered zeq_up 0 in time every time; longest ${max_silent:-?} s"
echo "  exporter: $((refused1 - refused0)) probes refused (503), $((hs1 - hs0)) sessions made (TLS handshakes)," \
  "$((ev1 - ev0)) sessions evicted"
awk -v c0="$cpu0" -v c1="$cpu1" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v th="$threads" \
  -v mth="$max_threads" -v mfl="$max_flight" -v rss="$rss" -v hwm="$hwm" -v fds="$fds" \
  -v n="$samples" -v o0="$others0" -v o1="$others1" -v prss="$prom_rss" 'BEGIN {
  cpu = (c1 - c0) / hz; wall = t1 - t0
  printf "  exporter: %d threads at the end, at most %d and %d scrapes in flight (%d samples); %d open files\n", th, mth, mfl, n, fds
  printf "  exporter: resident %.1f MiB at the end, peak %.1f MiB; CPU %.2f s in %.1f s (%.1f %% of a core)\n", rss / 1024, hwm / 1024, cpu, wall, 100 * cpu / wall
  split(o0, a, " "); split(o1, b, " ")
  printf "  beside it: Prometheus %.1f %% of a core, resident %.1f MiB; the stand-ins %.1f %% of a core together\n", 100 * (b[1] - a[1]) / hz / wall, prss / 1024, 100 * (b[2] - a[2]) / hz / wall
}'

[ "$live_failed" = 0 ] || problem "$live_failed scrapes of live targets failed at Prometheus"
[ "$live_down" = 0 ] || problem "$live_down scrapes of live targets answered zeq_up 0"
[ "$live_never_failed" = "$live" ] || problem "$((live - live_never_failed)) of $live live targets failed at least once"
[ "$live_whole" = "$live" ] || problem "$((live - live_whole)) of $live live targets lack some of their $per_target series"
[ $((refused1 - refused0)) -eq 0 ] || problem "$((refused1 - refused0)) probes refused with 503"
[ $((hs1 - hs0)) -eq 0 ] || problem "$((hs1 - hs0)) TLS handshakes during the run: sessions made again, or made late"
[ $((ev1 - ev0)) -eq 0 ] || problem "$((ev1 - ev0)) sessions evicted"
[ "$silent_answered" = "$silent" ] ||
  problem "$((silent - silent_answered)) of $silent silent targets not always answered zeq_up 0 in time"
for ((a = 0; a < nlive; a++)); do
  kill -0 "${agent_pids[a]}" 2>/dev/null || problem "stand-in $a ended during the run"
done
grep -q . "$tmp/swallow.log" 2>/dev/null && problem "a listener that never answers failed: $(head -1 "$tmp/swallow.log")"

if [ "${#problems[@]}" -gt 0 ]; then
  [ "${EXPORTER_TARGETS_REPORT_ONLY:-0}" = 1 ] && { echo "report only: ${#problems[@]} problems"; exit 0; }
  fail "$targets targets, ${#problems[@]} problems: $(printf '%s; ' "${problems[@]}")"
fi
echo "ok: $live live targets unharmed beside $silent that never answer, for ${seconds} s"
