#!/usr/bin/env bash
# A real Prometheus scrapes voduzazed-exporter with the README's scrape
# configuration (examples/prometheus.yml) and the example configuration of
# the exporter, against the agent stand-in serving examples/agent-values.txt;
# the series read back through Prometheus's query API carry the agent's
# values and labels, and zeq_up of a stopped agent reads 0.
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
exporter=$(dirname "$vz")/voduzazed-exporter
command -v prometheus >/dev/null || { echo "prometheus is not installed (scripts/install-deps --all)"; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed (scripts/install-deps --all)"; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$tmp"/*.log; do echo "--- $log"; tail -20 "$log"; done
  exit 1
}

# The README shows the two example files as they are.
readme=$(cat "$src/README.md")
for f in examples/prometheus.yml examples/voduzazed-exporter.yml; do
  [[ "$readme" == *"$(cat "$src/$f")"* ]] || fail "README.md does not show $f as it is"
done

"$src/tools/make-ca" "$tmp/ca" >/dev/null
mkdir -m 700 "$tmp/creds"
cp "$tmp/ca/lanternfield.pem" "$tmp/creds/"

"$agent_bin" --listen 127.0.0.1:0 --port-file "$tmp/agent-port" --values "$src/examples/agent-values.txt" \
  --cert "$tmp/ca/agent-cert.pem" --key "$tmp/ca/agent-key.pem" --ca "$tmp/ca/lanternfield.pem" \
  2>"$tmp/agent.log" &
agent=$!
pids+=("$agent")
for _ in $(seq 200); do grep -q . "$tmp/agent-port" 2>/dev/null && break; sleep 0.05; done
agent_port=$(cat "$tmp/agent-port") || fail "the agent did not start"

# started PORT: true once something answers HTTP there (at most 20 s).
started() {
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$1/-/healthy" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
# Free ports are picked at random and taken for real by the program; a taken
# one makes it fail at once, and another is tried.
for _ in $(seq 10); do
  exporter_port=$((20000 + RANDOM % 30000))
  "$exporter" --config.file "$src/examples/voduzazed-exporter.yml" --credentials "$tmp/creds" \
    --web.listen-address "127.0.0.1:$exporter_port" 2>"$tmp/exporter.log" &
  pids+=($!)
  started "$exporter_port" && break
  exporter_port=
done
[ -n "$exporter_port" ] || fail "the exporter did not start"

# The README's scrape configuration with this run's ports, scraped every second.
{
  printf 'global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n'
  sed -e "s/127\.0\.0\.1:5270/127.0.0.1:$agent_port/" -e "s/127\.0\.0\.1:9752/127.0.0.1:$exporter_port/" \
    "$src/examples/prometheus.yml"
} >"$tmp/prometheus.yml"
promtool check config "$tmp/prometheus.yml" >/dev/null || fail "promtool refuses the configuration"
for _ in $(seq 10); do
  prom_port=$((20000 + RANDOM % 30000))
  prometheus --config.file "$tmp/prometheus.yml" --storage.tsdb.path "$tmp/tsdb" \
    --web.listen-address "127.0.0.1:$prom_port" 2>"$tmp/prometheus.log" &
  pids+=($!)
  started "$prom_port" && break
  prom_port=
done
[ -n "$prom_port" ] || fail "prometheus did not start"

# query EXPR: the JSON answer of an instant query.
query() { curl -fsG "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1"; }
# value_of EXPR: the value of the single series EXPR selects, or nothing.
value_of() {
  query "$1" | grep -o '"value":\[[0-9.]*,"[^"]*"\]' | sed 's/.*,"\(.*\)"\]/\1/' || true
}
# await EXPR VALUE: until Prometheus holds VALUE for EXPR (at most 60 s).
await() {
  local got=
  for _ in $(seq 120); do
    got=$(value_of "$1")
    [ "$got" = "$2" ] && return 0
    sleep 0.5
  done
  fail "$1 reads '$got', not '$2'"
}

inst="instance=\"127.0.0.1:$agent_port\",job=\"zeq\""
await "zeq_up{$inst}" 1
# The values and labels of examples/agent-values.txt.
await "zeq_if_ifInOctets_total{$inst,key=\"1\",ifDescr=\"eth0 uplink\"}" 1845123
await "zeq_if_ifOutOctets_total{$inst,key=\"1\",ifDescr=\"eth0 uplink\"}" 922871
await "zeq_if_ifInOctets_total{$inst,key=\"2\",ifDescr=\"eth1 lab segment\"}" 50211
await "zeq_if_ifOutOctets_total{$inst,key=\"2\",ifDescr=\"eth1 lab segment\"}" 48730
await "zeq_env_cpuLoad{$inst}" 0.37
await "zeq_env_temperature{$inst}" 41.5
await "zeq_env_fanSpeed{$inst}" 3200
await "zeq_core_zivuPort{$inst}" "$agent_port"
await "count(zeq_agent_info{$inst,descr=\"Lab router1, rack 4 (zeq-agent stand-in)\"})" 1
# Nothing else came from the agent: the 8 values above, zeq_up, zeq_agent_info
# and zeq_scrape_duration_seconds.
await "count({__name__=~\"zeq_.*\",$inst})" 11
# The exporter's own job, scraped beside it.
# Both modules ask as the same user: one session, one handshake for every scrape.
await "voduzazed_exporter_tls_handshakes_total{job=\"voduzazed-exporter\"}" 1

kill "$agent"
wait "$agent" 2>/dev/null || true
await "zeq_up{$inst}" 0
echo "ok: Prometheus read the agent's values through the exporter, and zeq_up 0 once it stopped"
