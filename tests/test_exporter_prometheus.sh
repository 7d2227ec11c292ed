#!/usr/bin/env bash
# A real Prometheus scrapes voduzazed-exporter with the README's scrape
# configuration (examples/prometheus.yml) and the example configuration of
# the exporter, against the agent stand-in serving examples/agent-values.txt;
# the series read back through Prometheus's query API carry the agent's
# values and labels, as the example's filter, lookup and enum shape them, and
# zeq_up of a stopped agent reads 0. Beside it, a module with every key of the
# module language, probed through an auth with a user of its own at an agent
# that trusts only the CA of the example's auth, each key's effect read back
# the same way.
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
. "$src/tests/prometheus_common.sh"

# The README shows the two example files as they are.
readme=$(cat "$src/README.md")
for f in examples/prometheus.yml examples/voduzazed-exporter.yml; do
  [[ "$readme" == *"$(cat "$src/$f")"* ]] || fail "README.md does not show $f as it is"
done

start_agent agent "$src/examples/agent-values.txt"
agent=$agent_pid a_port=$agent_port
# The example's auth site-b with a CA of its own, and an agent that trusts
# only that one.
"$src/tools/make-ca" "$tmp/ca-b" >/dev/null
cp "$tmp/ca-b/lanternfield.pem" "$tmp/creds/site-b/"
agent_ca=$tmp/ca-b start_agent agent-b "$src/examples/agent-values.txt"
b_port=$agent_port

cat >"$tmp/every.yml" <<'YAML'
auths:
  site-b-monitor:
    credentials: site-b
    user: monitor
modules:
  every:
    user: mrtg
    tables:
      - table: if-ifTable
        columns: [ifInOctets, ifOutOctets, ifOperStatus]
        labels: [ifDescr]
        filters:
          - column: ifAdminStatus
            values: ["1"]
        lookups:
          - table: if-ifXTable
            column: ifAlias
            label: alias
        lookup_cache: 10m
    scalars: [env:status, env:cpuLoad, env:fanSpeed, env:powerOnHours, core:sysContact]
    overrides:
      ifInOctets: {name: zeq_if_in_bits, scale: 8, help: Bits received}
      ifOutOctets: {type: gauge}
      ifOperStatus:
        type: enum
        values: {1: up, 2: down, 3: testing}
      env:status:
        type: info
        regex_extracts:
          temperature:
            - regex: 'temp=([0-9.]+)C'
              value: '$1'
      env:cpuLoad: {name: zeq_env_cpu_load_ratio}
      env:fanSpeed: {ignore: true}
      env:powerOnHours: {type: counter}
      core:sysContact: {type: info, name: zeq_contact}
YAML
# The example and the module beside it, as the README checks them.
"$exporter" --config.check --config.file "$src/examples/voduzazed-exporter.yml" \
  --config.file "$tmp/every.yml" --credentials "$tmp/creds" >"$tmp/check.out" 2>&1 ||
  fail "--config.check: $(cat "$tmp/check.out")"
grep -q ': fine (3 modules)$' "$tmp/check.out" || fail "--config.check: $(cat "$tmp/check.out")"
start_exporter exporter "$src/examples/voduzazed-exporter.yml" --config.file "$tmp/every.yml"
# Agent b is reached through its CA's auths only.
probe_up() {
  curl -fs "http://127.0.0.1:$exporter_port/probe?target=127.0.0.1:$b_port&$1" | grep -x 'zeq_up [01]'
}
[ "$(probe_up module=if)" = "zeq_up 0" ] || fail "agent b answered without auth="
[ "$(probe_up 'module=if&auth=site-b')" = "zeq_up 1" ] || fail "agent b did not answer through auth=site-b"

# The README's scrape configuration with this run's ports, scraped every
# second, and a job of its own for the module with every key.
grep -qx '  scrape_interval: 15s' "$src/examples/prometheus.yml" ||
  fail "examples/prometheus.yml gives no scrape_interval"
{
  sed -e "s/127\.0\.0\.1:5270/127.0.0.1:$a_port/" -e "s/127\.0\.0\.1:9752/127.0.0.1:$exporter_port/" \
    -e 's/^  scrape_interval: 15s$/  scrape_interval: 1s\n  scrape_timeout: 1s/' \
    "$src/examples/prometheus.yml"
  cat <<YAML
  - job_name: zeq-b
    metrics_path: /probe
    params: {module: [every], auth: [site-b-monitor]}
    static_configs: [{targets: ['127.0.0.1:$b_port']}]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: 127.0.0.1:$exporter_port
YAML
} >"$tmp/prometheus.yml"
start_prometheus prometheus "$tmp/prometheus.yml"

inst="instance=\"127.0.0.1:$a_port\",job=\"zeq\""
await "$prom_port" "zeq_up{$inst}" 1
# The values and labels of examples/agent-values.txt: eth2 is administratively
# down and left out; eth1 has no alias.
await "$prom_port" "zeq_if_ifInOctets_total{$inst,key=\"1\",ifDescr=\"eth0 uplink\",alias=\"to core1\"}" 1845123
await "$prom_port" "zeq_if_ifOutOctets_total{$inst,key=\"1\",ifDescr=\"eth0 uplink\",alias=\"to core1\"}" 922871
await "$prom_port" "zeq_if_ifInOctets_total{$inst,key=\"2\",ifDescr=\"eth1 lab segment\",alias=\"\"}" 50211
await "$prom_port" "zeq_if_ifOutOctets_total{$inst,key=\"2\",ifDescr=\"eth1 lab segment\",alias=\"\"}" 48730
await "$prom_port" "zeq_if_ifOperStatus{$inst,key=\"1\",ifOperStatus=\"up\"}" 1
await "$prom_port" "zeq_if_ifOperStatus{$inst,key=\"2\",ifOperStatus=\"testing\"}" 1
await "$prom_port" "sum(zeq_if_ifOperStatus{$inst})" 2
await "$prom_port" "zeq_env_cpuLoad{$inst}" 0.37
await "$prom_port" "zeq_env_temperature{$inst}" 41.5
await "$prom_port" "zeq_env_fanSpeed{$inst}" 3200
await "$prom_port" "zeq_core_zivuPort{$inst}" "$a_port"
await "$prom_port" "count(zeq_agent_info{$inst,descr=\"Lab router1, rack 4 (zeq-agent stand-in)\"})" 1
# Nothing else came from the agent: for each of two interfaces two counters
# and three states, the three env values and zivuPort, zeq_up,
# zeq_agent_info, zeq_scrape_duration_seconds, zeq_scrape_timeout_seconds and
# zeq_tls_agent_cert_expiry_timestamp_seconds.
await "$prom_port" "count({__name__=~\"zeq_.*\",$inst})" 19
[ "$(label_values "$prom_port" "zeq_if_ifInOctets_total{$inst}" key | tr '\n' ' ')" = "1 2 " ] ||
  fail "interfaces other than 1 and 2 came through"

# Every key, through auth site-b-monitor (site-b's folder, as user monitor).
b="instance=\"127.0.0.1:$b_port\",job=\"zeq-b\""
await "$prom_port" "zeq_up{$b}" 1
# The filter and the lookup; the renamed and scaled counter (bytes times 8).
await "$prom_port" "zeq_if_in_bits_total{$b,key=\"1\",ifDescr=\"eth0 uplink\",alias=\"to core1\"}" 14760984
await "$prom_port" "zeq_if_in_bits_total{$b,key=\"2\",ifDescr=\"eth1 lab segment\",alias=\"\"}" 401688
# A counter made a gauge, a gauge made a counter, the enum's states.
await "$prom_port" "zeq_if_ifOutOctets{$b,key=\"1\"}" 922871
await "$prom_port" "zeq_env_powerOnHours_total{$b}" 10234
await "$prom_port" "zeq_if_ifOperStatus{$b,key=\"2\",ifOperStatus=\"testing\"}" 1
await "$prom_port" "zeq_if_ifOperStatus{$b,key=\"2\",ifOperStatus=\"up\"}" 0
await "$prom_port" "zeq_if_ifOperStatus{$b,key=\"2\",ifOperStatus=\"down\"}" 0
# Texts as info series, and the number read out of one.
await "$prom_port" "zeq_env_status_info{$b,value=\"fans ok, temp=41.5C\"}" 1
await "$prom_port" "zeq_env_status_temperature{$b}" 41.5
await "$prom_port" "zeq_contact_info{$b,value=\"noc@example.net\"}" 1
await "$prom_port" "zeq_env_cpu_load_ratio{$b}" 0.37
# The filtered row, the ignored object and the old names are absent: two
# interfaces with one counter, one gauge and three states, four scalars' five
# series (the fifth scalar ignored), and the exporter's five.
await "$prom_port" "count({__name__=~\"zeq_.*\",$b})" 20
await "$prom_port" "count({__name__=~\"zeq_env_fanSpeed.*|zeq_if_ifInOctets.*|zeq_env_cpuLoad|zeq_env_status|zeq_core_sysContact.*\",$b}) or vector(0)" 0
[ "$(label_values "$prom_port" "zeq_if_in_bits_total{$b}" key | tr '\n' ' ')" = "1 2 " ] ||
  fail "interfaces other than 1 and 2 came through auth site-b-monitor"
# The types and help the overrides gave, as Prometheus took them.
meta=$(curl -fsG "http://127.0.0.1:$prom_port/api/v1/targets/metadata" \
  --data-urlencode "match_target={job=\"zeq-b\"}")
for want in 'zeq_if_in_bits_total counter Bits received' 'zeq_if_ifOutOctets gauge ' \
  'zeq_env_powerOnHours_total counter ' 'zeq_if_ifOperStatus gauge '; do
  read -r name type help <<<"$want"
  grep -q "\"metric\":\"$name\",\"type\":\"$type\",\"help\":\"$help" <<<"$meta" ||
    fail "metadata of $name is not $type '$help': $meta"
done

# The exporter's own job, scraped beside it: the two modules ask as one user,
# one session and one handshake for every scrape; each auth has its own.
for auth in default site-b site-b-monitor; do
  await "$prom_port" "voduzazed_exporter_auth_handshakes_total{job=\"voduzazed-exporter\",auth=\"$auth\"}" 1
  await "$prom_port" "voduzazed_exporter_auth_sessions{job=\"voduzazed-exporter\",auth=\"$auth\"}" 1
done

kill "$agent"
wait "$agent" 2>/dev/null || true
await "$prom_port" "zeq_up{$inst}" 0
echo "ok: Prometheus read the agent's values through the exporter, every key's effect through an auth of its own, and zeq_up 0 once the agent stopped"
