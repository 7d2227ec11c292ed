# Shared by the tests that run voduzazed-exporter under real Prometheus
# servers; sourced once vz, agent_bin and src are set. Gives $exporter, $tmp
# (removed at exit unless KEEP is set), fail (which shows the end of every
# log), a throw-away CA in $tmp/ca with its client credentials in $tmp/creds,
# and the helpers below. Every process started through them is stopped at
# exit; every wait is bounded.
exporter=$(dirname "$vz")/voduzazed-exporter
command -v prometheus >/dev/null || { echo "prometheus is not installed (scripts/install-deps --all)"; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed (scripts/install-deps --all)"; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  local log
  for log in "$tmp"/*.log; do [ -s "$log" ] && { echo "--- $log"; tail -20 "$log"; }; done
  exit 1
}

"$src/tools/make-ca" "$tmp/ca" >/dev/null
mkdir -m 700 "$tmp/creds"
cp "$tmp/ca/lanternfield.pem" "$tmp/creds/"
# The example configuration's auth site-b is a folder within the credentials
# folder; the same CA unless a test gives it one of its own.
mkdir -m 700 "$tmp/creds/site-b"
cp "$tmp/ca/lanternfield.pem" "$tmp/creds/site-b/"

# start_agent NAME VALUES [ARGS...]: the agent stand-in on a free loopback
# port, with the CA and agent certificate in $agent_ca (default $tmp/ca),
# logging to $tmp/NAME.log; its pid in $agent_pid, its port in $agent_port
# (at most 10 s).
start_agent() {
  local name=$1 values=$2 ca=${agent_ca:-$tmp/ca}
  shift 2
  rm -f "$tmp/$name.port"
  "$agent_bin" --listen 127.0.0.1:0 --port-file "$tmp/$name.port" --values "$values" \
    --cert "$ca/agent-cert.pem" --key "$ca/agent-key.pem" --ca "$ca/lanternfield.pem" \
    "$@" 2>"$tmp/$name.log" &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 200); do
    grep -q . "$tmp/$name.port" 2>/dev/null && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.05
  done
  agent_port=$(cat "$tmp/$name.port" 2>/dev/null) || fail "agent $name did not start"
}

# started PID PORT: true once something answers HTTP at PORT while PID runs
# (at most 20 s).
started() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || return 1
    curl -fs "http://127.0.0.1:$2/-/healthy" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# serve NAME PROGRAM ARGS...: runs PROGRAM ARGS (where the word @PORT stands
# for the port) on a free loopback port, logging to $tmp/NAME.log; its pid in
# $served_pid, its port in $served_port. Ports are picked at random and taken
# for real by the program: a taken one makes it fail at once, and another is
# tried.
serve() {
  local name=$1 a args
  shift
  served_port=
  for _ in $(seq 10); do
    local port=$((20000 + RANDOM % 30000))
    args=()
    for a in "$@"; do args+=("${a//@PORT/$port}"); done
    "${args[@]}" 2>"$tmp/$name.log" &
    served_pid=$!
    pids+=("$served_pid")
    if started "$served_pid" "$port"; then
      served_port=$port
      return 0
    fi
    kill "$served_pid" 2>/dev/null && wait "$served_pid" 2>/dev/null || true
  done
  fail "$name did not start"
}

# start_exporter NAME CONFIG [ARGS...]: the exporter with the CA's
# credentials; its port in $exporter_port, its pid in $exporter_pid.
start_exporter() {
  local name=$1 config=$2
  shift 2
  serve "$name" "$exporter" --config.file "$config" --credentials "$tmp/creds" \
    --web.listen-address "127.0.0.1:@PORT" "$@"
  exporter_port=$served_port exporter_pid=$served_pid
}

# start_prometheus NAME CONFIG: a Prometheus server with its own storage
# under $tmp; its port in $prom_port.
start_prometheus() {
  local name=$1 config=$2
  promtool check config "$config" >"$tmp/$name-check.out" 2>&1 ||
    { cat "$tmp/$name-check.out"; fail "promtool refuses $config"; }
  serve "$name" prometheus --config.file "$config" --storage.tsdb.path "$tmp/$name-tsdb" \
    --web.listen-address "127.0.0.1:@PORT"
  prom_port=$served_port
}

# query PORT EXPR: the JSON answer of an instant query to the Prometheus at PORT.
query() { curl -fsG "http://127.0.0.1:$1/api/v1/query" --data-urlencode "query=$2"; }
# value_of PORT EXPR: the value of the single series EXPR selects, or nothing.
value_of() {
  query "$1" "$2" | grep -o '"value":\[[0-9.]*,"[^"]*"\]' | sed 's/.*,"\(.*\)"\]/\1/' || true
}
# label_values PORT EXPR LABEL: LABEL of every series EXPR selects, sorted,
# one a line.
label_values() {
  query "$1" "$2" | grep -o "\"$3\":\"[^\"]*\"" | sed 's/.*:"\(.*\)"/\1/' | sort || true
}
# await PORT EXPR VALUE [SECONDS]: until the Prometheus at PORT holds VALUE
# for EXPR (at most SECONDS, 60 by default).
await() {
  local got= i
  for ((i = 0; i < ${4:-60} * 2; i++)); do
    got=$(value_of "$1" "$2")
    [ "$got" = "$3" ] && return 0
    sleep 0.5
  done
  fail "$2 reads '$got', not '$3'"
}

# The figures of the exporter started last: cpu_ticks (clock ticks of CPU it
# used), hwm_kib (its peak resident KiB), metric NAME-REGEX (the sum of the
# samples of its /metrics whose name and labels match).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$exporter_pid/stat"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$exporter_pid/status"; }
metric() {
  curl -fs "http://127.0.0.1:$exporter_port/metrics" |
    awk -v re="^$1 " '$0 ~ re { s += $NF } END { printf "%d\n", s }'
}

# swallow PORT SECONDS [PORT_FILE]: for SECONDS, a listener on
# 127.0.0.1:PORT that takes connections and never sends a byte (no TLS
# handshake completes), holding the last 500; with PORT 0 it writes the port
# it got to PORT_FILE. Its errors go to $tmp/swallow.log.
swallow() {
  command -v perl >/dev/null || fail "perl is needed for the listener that never answers"
  perl -MIO::Socket::INET -MIO::Select -e '
    my ($port, $life, $file) = @ARGV;
    my $l = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $port, Listen => 1024,
                                  ReuseAddr => 1) or die "swallow: cannot listen on $port: $!\n";
    if (defined $file) {
      open(my $f, ">", "$file.new") or die "swallow: $file: $!\n";
      print $f $l->sockport, "\n";
      close $f;
      rename("$file.new", $file) or die "swallow: $file: $!\n";
    }
    my $sel = IO::Select->new($l);
    my @held;
    my $end = time + $life;
    while (time < $end) {
      next unless $sel->can_read(1);
      my $c = $l->accept or next;
      push @held, $c;
      shift @held while @held > 500;
    }' "$@" 2>>"$tmp/swallow.log" &
  pids+=($!)
}

# start_swallow NAME SECONDS: swallow on a free port, its port in
# $swallow_port (at most 10 s).
start_swallow() {
  rm -f "$tmp/$1.port"
  swallow 0 "$2" "$tmp/$1.port"
  local p=$!
  for _ in $(seq 200); do
    [ -s "$tmp/$1.port" ] && break
    kill -0 "$p" 2>/dev/null || break
    sleep 0.05
  done
  swallow_port=$(cat "$tmp/$1.port" 2>/dev/null) || fail "listener $1 did not start"
}
