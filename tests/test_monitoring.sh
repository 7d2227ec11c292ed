#!/usr/bin/env bash
# The shipped alerting rules and dashboard (monitoring/): promtool checks the
# rules and runs their unit tests, in which each alert fires and stays quiet;
# a real Prometheus loads the rules beside the README's scrape configuration,
# fed by the agent stand-in (its counters advancing) through the exporter,
# and every query of every dashboard panel returns series there, the top
# interfaces with traffic that moves.
#   test_monitoring.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
command -v jq >/dev/null || { echo "jq is not installed (scripts/install-deps --all)"; exit 1; }
. "$src/tests/prometheus_common.sh"
mon=$src/monitoring

promtool check rules "$mon/alerts.yml" >"$tmp/check.out" 2>&1 || { cat "$tmp/check.out"; fail "promtool check rules"; }
promtool test rules "$mon/alerts_test.yml" >"$tmp/rules.out" 2>&1 || { cat "$tmp/rules.out"; fail "promtool test rules"; }
# Every alert has its unit test, both firing and quiet.
for alert in ZeqAgentDown ZeqScrapeSlow ZeqCertificateExpiresSoon VoduzazedExporterDown; do
  grep -q "^      - alert: $alert\$" "$mon/alerts.yml" || fail "alerts.yml has no $alert"
  [ "$(grep -c "alertname: $alert\$" "$mon/alerts_test.yml")" -ge 2 ] || fail "$alert is not tested both ways"
done

jq -e '.panels | length > 0' "$mon/dashboard.json" >/dev/null || fail "dashboard.json holds no panels"
mapfile -t exprs < <(jq -r '.. | objects | select(has("targets")) | .targets[].expr' "$mon/dashboard.json")
[ ${#exprs[@]} -ge 10 ] || fail "only ${#exprs[@]} panel queries"
# Every panel but the rows has a query.
[ "$(jq '[.panels[] | select(.type != "row" and ((.targets // []) | length) == 0)] | length' \
  "$mon/dashboard.json")" = 0 ] || fail "a panel without a query"

start_agent agent "$src/examples/agent-values.txt" --advance-counters
start_exporter exporter "$src/examples/voduzazed-exporter.yml"
# The README's scrape configuration at one second, with the rules.
sed -e "s/127\.0\.0\.1:5270/127.0.0.1:$agent_port/" -e "s/127\.0\.0\.1:9752/127.0.0.1:$exporter_port/" \
  -e 's/^  scrape_interval: 15s$/  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s/' \
  "$src/examples/prometheus.yml" >"$tmp/prometheus.yml"
printf 'rule_files: [%s]\n' "$mon/alerts.yml" >>"$tmp/prometheus.yml"
start_prometheus prometheus "$tmp/prometheus.yml"
await "$prom_port" "zeq_up{job=\"zeq\"}" 1
# The four rules are loaded and evaluated.
for _ in $(seq 60); do
  n=$(curl -fs "http://127.0.0.1:$prom_port/api/v1/rules" |
    jq '[.data.groups[].rules[] | select(.health == "ok" and .lastEvaluation != "0001-01-01T00:00:00Z")] | length')
  [ "$n" = 4 ] && break
  sleep 0.5
done
[ "$n" = 4 ] || fail "$n of the 4 rules loaded and evaluated"

# $__rate_interval is Grafana's; a few scrapes of one second fill ten.
for e in "${exprs[@]}"; do
  q=${e//\$__rate_interval/10s}
  n=0
  for _ in $(seq 60); do
    n=$(query "$prom_port" "$q" | jq '.data.result | length')
    [ "$n" -gt 0 ] && break
    sleep 0.5
  done
  [ "$n" -gt 0 ] || fail "no series for the panel query: $e"
done
top=$(jq -r '.. | objects | select(.title? == "Top interfaces by traffic") | .targets[0].expr' "$mon/dashboard.json")
top=${top//\$__rate_interval/10s}
n=$(query "$prom_port" "count(($top) > 0)" | jq -r '.data.result[0].value[1] // 0')
[ "$n" = 2 ] || fail "the top interfaces show $n interfaces with traffic, not 2"
echo "ok: the alerts' unit tests pass, and ${#exprs[@]} panel queries return series"
