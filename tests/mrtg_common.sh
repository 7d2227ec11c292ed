# Shared by the tests that run the real MRTG; sourced once vz, agent_bin and
# src are set. Gives $tmp (removed at exit unless KEEP is set), fail, a
# throw-away CA in $tmp/ca, and start_agent.
command -v mrtg >/dev/null || { echo "mrtg is not installed (scripts/install-deps --all)"; exit 1; }

tmp=$(mktemp -d)
agent= agent6=
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null || true
  [ -n "$agent6" ] && kill "$agent6" 2>/dev/null && wait "$agent6" 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$src/tools/make-ca" "$tmp/ca" >/dev/null

# start_agent PIDVAR PORTVAR LISTEN VALUES: starts the agent stand-in with the
# CA's agent certificate, waits at most 10 s for its port, and sets PIDVAR and
# PORTVAR. An agent that could not listen (no ::1 here, say) leaves both empty.
start_agent() {
  local pidvar=$1 portvar=$2 listen=$3 values=$4 portfile pid
  portfile=$(mktemp "$tmp/port.XXXXXX")
  "$agent_bin" --listen "$listen" --port-file "$portfile" --values "$values" \
    --cert "$tmp/ca/agent-cert.pem" --key "$tmp/ca/agent-key.pem" \
    --ca "$tmp/ca/lanternfield.pem" 2>/dev/null &
  pid=$!
  printf -v "$pidvar" '%s' "$pid"
  for _ in $(seq 200); do
    grep -q . "$portfile" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { printf -v "$pidvar" '%s' ""; break; }
    sleep 0.05
  done
  printf -v "$portvar" '%s' "$(cat "$portfile" 2>/dev/null || true)"
}
