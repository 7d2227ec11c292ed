#!/usr/bin/env bash
# Prometheus beyond one machine, on loopback: two exporters, two Prometheus
# servers sharing the agents with the README's shard configuration
# (examples/prometheus-shard.yml: hashmod on the agent's address, each
# scraping through its own exporter), and a third one federating their zeq_
# series (examples/prometheus-global.yml). Each shard holds the agents of its
# half and no other; at the federating server every agent's series arrive
# exactly once, from the shard that keeps it, with the agent's values.
#   test_exporter_shards.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
. "$src/tests/prometheus_common.sh"

# No example listens on or names 9090, which Debian's own Prometheus
# service holds.
if grep -nE "[:']9090([^0-9]|$)" "$src"/examples/*.yml; then fail "an example uses port 9090"; fi
readme=$(cat "$src/README.md")
for f in examples/prometheus-shard.yml examples/prometheus-global.yml examples/zeq-agents.yml; do
  [[ "$readme" == *"$(cat "$src/$f")"* ]] || fail "README.md does not show $f as it is"
done

# shard_of ADDRESS: the shard (of 2) Prometheus's hashmod gives ADDRESS: the
# low 64 bits of its MD5, big-endian, modulo 2: the parity of the last digit.
shard_of() {
  local h
  h=$(printf '%s' "$1" | md5sum | cut -c32)
  echo $((16#$h % 2))
}

# Agents until each shard keeps at least two (at least 6 agents, at most 16),
# so that neither half is empty by the luck of the ports.
agents=() expect0=() expect1=()
for i in $(seq 16); do
  start_agent "agent$i" "$src/examples/agent-values.txt"
  a="127.0.0.1:$agent_port"
  agents+=("$a")
  if [ "$(shard_of "$a")" = 0 ]; then expect0+=("$a"); else expect1+=("$a"); fi
  [ ${#agents[@]} -ge 6 ] && [ ${#expect0[@]} -ge 2 ] && [ ${#expect1[@]} -ge 2 ] && break
done
[ ${#expect0[@]} -ge 2 ] && [ ${#expect1[@]} -ge 2 ] || fail "16 agents and a shard without two of them"
echo "agents: ${#agents[@]}; shard 0 keeps ${expect0[*]}; shard 1 keeps ${expect1[*]}"

# The same list of agents for both shards, beside their configurations.
list=$(printf "'%s', " "${agents[@]}")
echo "- targets: [${list%, }]" >"$tmp/zeq-agents.yml"

# A shard: its exporter (the example configuration), then its Prometheus
# with the README's file, changed as the README says for shard 1, with this
# run's ports, scraping every second.
for k in 0 1; do
  start_exporter "exporter$k" "$src/examples/voduzazed-exporter.yml"
  sed -e "s/^    shard: '0'/    shard: '$k'/" -e "s/^        regex: 0 /        regex: $k /" \
    -e "s/127\.0\.0\.1:9752/127.0.0.1:$exporter_port/" \
    -e 's/^global:$/global:\n  scrape_interval: 1s\n  scrape_timeout: 1s/' \
    "$src/examples/prometheus-shard.yml" >"$tmp/prometheus-shard$k.yml"
  grep -q "shard: '$k'" "$tmp/prometheus-shard$k.yml" && grep -q "regex: $k " "$tmp/prometheus-shard$k.yml" ||
    fail "examples/prometheus-shard.yml no longer has the lines this test changes"
  start_prometheus "prometheus-shard$k" "$tmp/prometheus-shard$k.yml"
  declare "shard${k}_port=$prom_port"
done
{
  printf 'global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n'
  sed -e "s/127\.0\.0\.1:19091/127.0.0.1:$shard0_port/" -e "s/127\.0\.0\.1:19092/127.0.0.1:$shard1_port/" \
    "$src/examples/prometheus-global.yml"
} >"$tmp/prometheus-global.yml"
start_prometheus prometheus-global "$tmp/prometheus-global.yml"
global_port=$prom_port

# series_by PORT EXPR LABEL...: "LABEL-values value" of every series EXPR
# selects at the Prometheus at PORT (labels in the order given), sorted.
series_by() {
  local port=$1 expr=$2
  shift 2
  query "$port" "$expr" | tr '{' '\n' | grep '"value":' | while IFS= read -r line; do
    local out="" l v
    for l in "$@"; do
      v=$(grep -o "\"$l\":\"[^\"]*\"" <<<"$line" | sed 's/.*:"\(.*\)"/\1/' || true)
      out+="${v:--} "
    done
    out+=$(sed 's/.*"value":\[[0-9.]*,"\([^"]*\)"\].*/\1/' <<<"$line")
    echo "$out"
  done | sort
}
# expected LABEL-SET... VALUE: the lines series_by gives when each set holds VALUE.
expected() {
  local value=${!#} i
  for ((i = 1; i < $#; i++)); do echo "${!i} $value"; done | sort
}

# Series per agent: the 14 of examples/agent-values.txt the two modules give
# (two interfaces kept of three, each with two counters and three states),
# zeq_up, zeq_agent_info, zeq_scrape_duration_seconds,
# zeq_scrape_timeout_seconds and zeq_tls_agent_cert_expiry_timestamp_seconds.
per_agent=19
all_up() { await "$1" "count(zeq_up == 1)" "$2"; }
all_up "$shard0_port" ${#expect0[@]}
all_up "$shard1_port" ${#expect1[@]}
all_up "$global_port" ${#agents[@]}
await "$global_port" "count({__name__=~\"zeq_.*\"})" $((${#agents[@]} * per_agent))

# Each shard: its half, every series of each, and nothing of the other half.
for k in 0 1; do
  port_var=shard${k}_port expect_var=expect$k[@]
  got=$(series_by "${!port_var}" "count by (instance) ({__name__=~\"zeq_.*\"})" instance)
  want=$(expected "${!expect_var}" $per_agent)
  [ "$got" = "$want" ] || fail "shard $k holds, by instance:
$got
not:
$want"
  # It scrapes only them: the other half dropped by the relabeling.
  got=$(series_by "${!port_var}" "up{job=\"zeq\"}" instance)
  want=$(expected "${!expect_var}" 1)
  [ "$got" = "$want" ] || fail "shard $k scrapes, by instance (up):
$got
not:
$want"
done

# The federating server: every agent once, with all its series, from the
# shard that keeps it.
got=$(series_by "$global_port" "count by (instance) ({__name__=~\"zeq_.*\"})" instance)
want=$(expected "${agents[@]}" $per_agent)
[ "$got" = "$want" ] || fail "the federating server holds, by instance:
$got
not:
$want"
got=$(series_by "$global_port" "zeq_up" instance shard job)
want=$( (for a in "${expect0[@]}"; do echo "$a 0 zeq 1"; done
         for a in "${expect1[@]}"; do echo "$a 1 zeq 1"; done) | sort)
[ "$got" = "$want" ] || fail "zeq_up at the federating server, by instance, shard and job:
$got
not:
$want"
# The agent's values and labels came through unchanged.
for a in "${expect0[0]}" "${expect1[0]}"; do
  await "$global_port" "zeq_if_ifInOctets_total{instance=\"$a\",key=\"2\",ifDescr=\"eth1 lab segment\"}" 50211
  await "$global_port" "zeq_env_temperature{instance=\"$a\",job=\"zeq\"}" 41.5
done
echo "ok: ${#agents[@]} agents in two shards (${#expect0[@]} and ${#expect1[@]}); each federated once with its $per_agent series"
