#!/usr/bin/env bash
# The README's locked door as a new user sets it up: a web configuration with
# TLS, client certificates and a user whose bcrypt hash comes from the
# README's htpasswd one-liner, and Prometheus scraping with
# examples/prometheus-https.yml as it is (the README shows it whole, with
# "scheme: https"). The agent's series and the exporter's own arrive; the
# same job without "scheme: https" reads the exporter as down.
#   test_exporter_https_prometheus.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
. "$src/tests/prometheus_common.sh"
command -v htpasswd >/dev/null || fail "htpasswd is not installed (scripts/install-deps --all)"

readme=$(cat "$src/README.md")
[[ "$readme" == *"$(cat "$src/examples/prometheus-https.yml")"* ]] ||
  fail "README.md does not show examples/prometheus-https.yml as it is"
grep -qx '    scheme: https' "$src/examples/prometheus-https.yml" || fail "no scheme: https"

# The README's one-liner, as written; it asks for the password twice.
oneliner=$(grep -o 'htpasswd -nBC 10 "" | tr -d '"'"':\\n'"'" "$src/README.md" | head -1)
[ -n "$oneliner" ] || fail "README.md has no htpasswd one-liner"
password='correct horse battery'
hash=$(printf '%s\n%s\n' "$password" "$password" | sh -c "$oneliner" 2>/dev/null)
[[ $hash == '$2y$10$'* ]] || fail "the one-liner made '$hash'"

# One CA for the exporter's certificate and Prometheus's client certificate.
cd "$tmp"
openssl req -x509 -newkey rsa:2048 -nodes -keyout exporter-ca.key -out exporter-ca.crt -days 2 \
  -subj /CN=door-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null
leaf() { # leaf NAME SAN
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -subj "/CN=$1" 2>/dev/null |
    openssl x509 -req -CA exporter-ca.crt -CAkey exporter-ca.key -set_serial "0x$(openssl rand -hex 8)" \
      -days 2 -extfile <(printf 'subjectAltName=%s\n' "$2") -out "$1.crt" 2>/dev/null
}
leaf exporter IP:127.0.0.1,DNS:localhost
leaf prometheus DNS:prometheus
printf '%s\n' "$password" >prometheus.password
cat >web.yml <<WEB
tls_server_config:
  cert_file: exporter.crt
  key_file: exporter.key
  client_ca_file: exporter-ca.crt
  client_auth_type: RequireAndVerifyClientCert
basic_auth_users:
  prometheus: $hash
WEB
cd - >/dev/null

start_agent agent "$src/examples/agent-values.txt"
# serve waits for plain HTTP on /-/healthy, which a locked door does not give:
# the port is found with a plain request that gets no HTTP answer.
exporter_port=
for _ in $(seq 10); do
  port=$((20000 + RANDOM % 30000))
  "$exporter" --config.file "$src/examples/voduzazed-exporter.yml" --credentials "$tmp/creds" \
    --web.config.file "$tmp/web.yml" --web.listen-address "127.0.0.1:$port" 2>"$tmp/exporter.log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$tmp/exporter-ca.crt" \
      --cert "$tmp/prometheus.crt" --key "$tmp/prometheus.key" -u "prometheus:$password" \
      "https://127.0.0.1:$port/-/healthy" || true)
    [ "$code" = 200 ] && { exporter_port=$port; break 2; }
    sleep 0.1
  done
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
done
[ -n "$exporter_port" ] || fail "the exporter did not serve HTTPS"

# The example with this run's ports and files, scraped every second.
sed -e "s/127\.0\.0\.1:5270/127.0.0.1:$agent_port/" -e "s/127\.0\.0\.1:9752/127.0.0.1:$exporter_port/" \
  -e 's/^  scrape_interval: 15s$/  scrape_interval: 1s\n  scrape_timeout: 1s/' \
  "$src/examples/prometheus-https.yml" >"$tmp/prometheus.yml"
# The same without "scheme: https", as a new user first wrote it.
sed -e '/^    scheme: https$/d' -e 's/job_name: voduzazed-exporter/job_name: plain/' \
  -e 's/job_name: zeq/job_name: zeq-plain/' "$tmp/prometheus.yml" >"$tmp/plain.yml"
sed -n '/^scrape_configs:/,$p' "$tmp/plain.yml" | tail -n +2 >>"$tmp/prometheus.yml"
start_prometheus prometheus "$tmp/prometheus.yml"

inst="instance=\"127.0.0.1:$agent_port\""
await "$prom_port" "zeq_up{$inst,job=\"zeq\"}" 1
await "$prom_port" "zeq_if_ifInOctets_total{$inst,job=\"zeq\",key=\"1\"}" 1845123
await "$prom_port" "up{job=\"voduzazed-exporter\"}" 1
await "$prom_port" "count(voduzazed_exporter_build_info{job=\"voduzazed-exporter\"})" 1
await "$prom_port" "up{job=\"zeq-plain\"}" 0
await "$prom_port" "up{job=\"plain\"}" 0
echo "ok: Prometheus scraped the locked exporter over HTTPS with the README's job; without scheme: https it reads down"
