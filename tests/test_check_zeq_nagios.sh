#!/usr/bin/env bash
# A real engine runs check_zeq: Debian's Nagios 4, started on its own small
# configuration in a temporary folder, holds the README's command and service
# definitions (examples/check_zeq-nagios.cfg, with this build's program, this
# run's credentials folder and the agent stand-in's port) and one more
# service that must warn; the states, outputs and performance data are read
# back from the engine's status file.
#   test_check_zeq_nagios.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
build=$(cd "$(dirname "$vz")" && pwd)
plugin=$build/check_zeq
tmp=$(mktemp -d)
agent= engine=
cleanup() {
  for p in $engine $agent; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$tmp/nagios.log" ] && tail -20 "$tmp/nagios.log"
  exit 1
}
nagios=$(command -v nagios4 || true)
[ -n "$nagios" ] || fail "nagios4 is not installed (scripts/install-deps --all)"
[ -x "$plugin" ] || fail "no $plugin"

readme=$(cat "$src/README.md")
[[ "$readme" == *"$(cat "$src/examples/check_zeq-nagios.cfg")"* ]] ||
  fail "README.md does not show examples/check_zeq-nagios.cfg as it is"

"$src/tools/make-ca" "$tmp/ca" >/dev/null
mkdir -p "$tmp/creds" "$tmp/results"
cp "$tmp/ca/lanternfield.pem" "$tmp/creds/"
"$agent_bin" --listen 127.0.0.1:0 --port-file "$tmp/port" --values "$src/examples/agent-values.txt" \
  --cert "$tmp/ca/agent-cert.pem" --key "$tmp/ca/agent-key.pem" --ca "$tmp/ca/lanternfield.pem" \
  2>"$tmp/agent.err" &
agent=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port=$(cat "$tmp/port" 2>/dev/null) || fail "the agent did not start: $(cat "$tmp/agent.err")"

# The engine: a second is its time unit, so a check interval of 2 means
# every two seconds; no notifications, no retention, no syslog.
cat >"$tmp/nagios.cfg" <<EOF
log_file=$tmp/nagios.log
cfg_file=$tmp/site.cfg
cfg_file=$tmp/check_zeq.cfg
status_file=$tmp/status.dat
status_update_interval=1
object_cache_file=$tmp/objects.cache
precached_object_file=$tmp/objects.precache
temp_file=$tmp/nagios.tmp
temp_path=$tmp
lock_file=$tmp/nagios.lock
retain_state_information=0
state_retention_file=$tmp/retention.dat
check_external_commands=0
command_file=$tmp/nagios.cmd
query_socket=$tmp/nagios.qh
check_result_path=$tmp/results
nagios_user=$(id -un)
nagios_group=$(id -gn)
interval_length=1
enable_notifications=0
use_syslog=0
log_rotation_method=n
enable_flap_detection=0
service_inter_check_delay_method=n
host_inter_check_delay_method=n
max_service_check_spread=1
max_host_check_spread=1
check_result_reaper_frequency=1
illegal_macro_output_chars=\`~\$&|'"<>
EOF
# What a site has already: a time period, a contact, the host, and the
# generic-service template the example uses.
cat >"$tmp/site.cfg" <<'EOF'
define timeperiod {
    timeperiod_name  always
    alias            always
    sunday           00:00-24:00
    monday           00:00-24:00
    tuesday          00:00-24:00
    wednesday        00:00-24:00
    thursday         00:00-24:00
    friday           00:00-24:00
    saturday         00:00-24:00
}
define command {
    command_name  host-up
    command_line  /bin/true
}
define contact {
    contact_name                   nobody
    host_notifications_enabled     0
    service_notifications_enabled  0
    host_notification_period       always
    service_notification_period    always
    host_notification_options      n
    service_notification_options   n
    host_notification_commands     host-up
    service_notification_commands  host-up
}
define host {
    host_name             router1
    address               127.0.0.1
    check_command         host-up
    max_check_attempts    1
    check_period          always
    notification_period   always
    contacts              nobody
}
define service {
    name                  generic-service
    register              0
    max_check_attempts    1
    check_interval        2
    retry_interval        2
    check_period          always
    notification_period   always
    contacts              nobody
}
define service {
    use                   generic-service
    host_name             router1
    service_description   ZEQ eth0 in, low ranges
    check_command         check_zeq!mrtg!if-ifTable:ifInOctets,1!1000000!3000000
}
EOF
# The README's definitions with this build's program, this run's
# credentials and the agent's port.
sed -e "s|/usr/lib/nagios/plugins/check_zeq|$plugin|" -e "s|/var/lib/check_zeq|$tmp/creds|" \
  -e "s|-H \\\$HOSTADDRESS\\\$|-H \$HOSTADDRESS\$:$port|" \
  "$src/examples/check_zeq-nagios.cfg" >"$tmp/check_zeq.cfg"
grep -q -- "-H \$HOSTADDRESS\$:$port -u" "$tmp/check_zeq.cfg" || fail "the port was not put in"

"$nagios" -v "$tmp/nagios.cfg" >"$tmp/verify.out" 2>&1 || { cat "$tmp/verify.out"; fail "nagios4 -v"; }
"$nagios" "$tmp/nagios.cfg" >"$tmp/engine.out" 2>&1 &
engine=$!

# One field of a service's block in the status file.
field() { # service field
  awk -v svc="$1" -v key="$2" '
    /^servicestatus \{/ { inblock = 1; desc = ""; delete f; next }
    inblock && /^\t}/ { if (desc == svc) { print f[key]; exit } inblock = 0; next }
    inblock { line = $0; sub(/^\t/, "", line); k = line; sub(/=.*/, "", k); v = line
              sub(/^[^=]*=/, "", v); f[k] = v; if (k == "service_description") desc = v }
  ' "$tmp/status.dat" 2>/dev/null
}
checked() { [ "$(field "$1" has_been_checked)" = 1 ]; }
for _ in $(seq 300); do
  if checked "ZEQ eth0 in" && checked "ZEQ eth0 in, low ranges"; then break; fi
  kill -0 "$engine" 2>/dev/null || fail "nagios4 stopped: $(cat "$tmp/engine.out")"
  sleep 0.1
done
checked "ZEQ eth0 in" || fail "the engine ran no check within 30 s"

expect() { # service state output perfdata
  local got
  got=$(field "$1" current_state)
  [ "$got" = "$2" ] || fail "$1: state $got, not $2 ($(field "$1" plugin_output))"
  got=$(field "$1" plugin_output)
  [ "$got" = "$3" ] || fail "$1: output '$got'"
  got=$(field "$1" performance_data)
  [ "$got" = "$4" ] || fail "$1: performance data '$got'"
}
expect "ZEQ eth0 in" 0 "ZEQ OK - if:ifInOctets,1=1845123" \
  "'if:ifInOctets,1'=1845123c;2000000;3000000;;"
expect "ZEQ eth0 in, low ranges" 1 "ZEQ WARNING - if:ifInOctets,1=1845123" \
  "'if:ifInOctets,1'=1845123c;1000000;3000000;;"

# The agent stops: the next check is CRITICAL with the cause.
kill "$agent"
wait "$agent" 2>/dev/null || true
agent=
for _ in $(seq 100); do
  [ "$(field "ZEQ eth0 in" current_state)" = 2 ] && break
  sleep 0.1
done
expect "ZEQ eth0 in" 2 "ZEQ CRITICAL - cannot connect to 127.0.0.1: connect: Connection refused" ""
echo "ok: Nagios 4 ran check_zeq as the README defines it and read its states and performance data"
