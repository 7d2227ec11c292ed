#!/usr/bin/env bash
# A real Prometheus scrapes voduzazed-exporter with the README's scrape
# configuration (examples/prometheus.yml) and the example configuration of
# the exporter, against the agent stand-in serving examples/agent-values.txt;
# the series read back through Prometheus's query API carry the agent's
# values and labels, and zeq_up of a stopped agent reads 0.
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
. "$src/tests/prometheus_common.sh"

# The README shows the two example files as they are.
readme=$(cat "$src/README.md")
for f in examples/prometheus.yml examples/voduzazed-exporter.yml; do
  [[ "$readme" == *"$(cat "$src/$f")"* ]] || fail "README.md does not show $f as it is"
done

start_agent agent "$src/examples/agent-values.txt"
agent=$agent_pid
start_exporter exporter "$src/examples/voduzazed-exporter.yml"

# The README's scrape configuration with this run's ports, scraped every second.
grep -qx '  scrape_interval: 15s' "$src/examples/prometheus.yml" ||
  fail "examples/prometheus.yml gives no scrape_interval"
sed -e "s/127\.0\.0\.1:5270/127.0.0.1:$agent_port/" -e "s/127\.0\.0\.1:9752/127.0.0.1:$exporter_port/" \
  -e 's/^  scrape_interval: 15s$/  scrape_interval: 1s\n  scrape_timeout: 1s/' \
  "$src/examples/prometheus.yml" >"$tmp/prometheus.yml"
start_prometheus prometheus "$tmp/prometheus.yml"

inst="instance=\"127.0.0.1:$agent_port\",job=\"zeq\""
await "$prom_port" "zeq_up{$inst}" 1
# The values and labels of examples/agent-values.txt.
await "$prom_port" "zeq_if_ifInOctets_total{$inst,key=\"1\",ifDescr=\"eth0 uplink\"}" 1845123
await "$prom_port" "zeq_if_ifOutOctets_total{$inst,key=\"1\",ifDescr=\"eth0 uplink\"}" 922871
await "$prom_port" "zeq_if_ifInOctets_total{$inst,key=\"2\",ifDescr=\"eth1 lab segment\"}" 50211
await "$prom_port" "zeq_if_ifOutOctets_total{$inst,key=\"2\",ifDescr=\"eth1 lab segment\"}" 48730
await "$prom_port" "zeq_env_cpuLoad{$inst}" 0.37
await "$prom_port" "zeq_env_temperature{$inst}" 41.5
await "$prom_port" "zeq_env_fanSpeed{$inst}" 3200
await "$prom_port" "zeq_core_zivuPort{$inst}" "$agent_port"
await "$prom_port" "count(zeq_agent_info{$inst,descr=\"Lab router1, rack 4 (zeq-agent stand-in)\"})" 1
# Nothing else came from the agent: the 8 values above, zeq_up, zeq_agent_info,
# zeq_scrape_duration_seconds, zeq_scrape_timeout_seconds and
# zeq_tls_agent_cert_expiry_timestamp_seconds.
await "$prom_port" "count({__name__=~\"zeq_.*\",$inst})" 13
# The exporter's own job, scraped beside it.
# Both modules ask as the same user: one session, one handshake for every scrape.
await "$prom_port" "voduzazed_exporter_tls_handshakes_total{job=\"voduzazed-exporter\"}" 1

kill "$agent"
wait "$agent" 2>/dev/null || true
await "$prom_port" "zeq_up{$inst}" 0
echo "ok: Prometheus read the agent's values through the exporter, and zeq_up 0 once it stopped"
