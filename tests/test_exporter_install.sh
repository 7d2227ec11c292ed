#!/usr/bin/env bash
# voduzazed-exporter as shipped: cmake --install puts the program, its manual
# page (rendering without warnings), the example configurations and the
# systemd unit in place; the unit runs the program as its own user with the
# credentials folder as state directory, hardened; the installed program
# starts with the unit's command line and the example configuration; the
# Debian package holds the same files.
#   test_exporter_install.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1 src=$3
build=$(dirname "$vz")
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/usr" >/dev/null
files=(bin/voduzazed-exporter share/man/man1/voduzazed-exporter.1.gz
  share/doc/voduzazed/examples/voduzazed-exporter.yml share/doc/voduzazed/examples/prometheus.yml
  lib/systemd/system/voduzazed-exporter.service lib/systemd/system/voduzazed-exporter.socket)
# examples/ and monitoring/ whole, beside the README.
for f in "$src"/examples/* "$src"/monitoring/*; do
  rel=${f#"$src"/}
  files+=("share/doc/voduzazed/$rel")
done
for f in "${files[@]}"; do [ -f "$tmp/usr/$f" ] || fail "$f not installed"; done
# Every link of the installed README to a file leads to an installed file.
doc=$tmp/usr/share/doc/voduzazed
links=0
while read -r link; do
  links=$((links + 1))
  [ -f "$doc/$link" ] || fail "the installed README links to $link, which is not installed"
done < <(grep -o '](\([^)#:]*\))' "$doc/README.md" | sed 's/^](\(.*\))$/\1/' | sort -u)
[ "$links" -ge 5 ] || fail "only $links links found in the README"

page=$tmp/usr/share/man/man1/voduzazed-exporter.1.gz
warnings=$(zcat "$page" | groff -ww -z -man 2>&1)
[ -z "$warnings" ] || fail "groff warns on voduzazed-exporter.1: $warnings"
MANWIDTH=80 man -l "$page" >"$tmp/page.txt" 2>"$tmp/man.err" || fail "man voduzazed-exporter.1"
[ ! -s "$tmp/man.err" ] || fail "man warns: $(cat "$tmp/man.err")"
grep -q "X-Prometheus-Scrape-Timeout-Seconds" "$tmp/page.txt" || fail "the page does not render"
# The series' forms keep their quote marks.
MANWIDTH=250 man -l "$page" >"$tmp/wide.txt" 2>/dev/null
for form in 'zeq_mib_object{key="row-key",label="text"...}' 'zeq_mib_object_info{..., value="text"} 1' \
  'cert="client"' 'cert="ca"'; do
  grep -qF -- "$form" "$tmp/wide.txt" || fail "the page does not show $form"
done

unit=$tmp/usr/lib/systemd/system/voduzazed-exporter.service
for line in DynamicUser=yes User=voduzazed-exporter StateDirectory=voduzazed-exporter \
  NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  "ExecReload=/bin/kill -HUP \$MAINPID" WantedBy=multi-user.target; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # Only the program's absence from /usr/bin and the manual page may be
  # remarked on: the unit itself is well-formed.
  systemd-analyze verify "$unit" 2>&1 | grep -v -e "is not executable" -e "man voduzazed-exporter" \
    >"$tmp/verify" || true
  [ ! -s "$tmp/verify" ] || fail "systemd-analyze: $(cat "$tmp/verify")"
fi

# The socket unit listens where the service would, and hands the service one
# socket; the command line it asks the site to give the service is the
# service's own with --web.systemd-socket.
socket_unit=$tmp/usr/lib/systemd/system/voduzazed-exporter.socket
for line in ListenStream=9752 Accept=no WantedBy=sockets.target; do
  grep -qxF "$line" "$socket_unit" || fail "socket unit lacks $line"
done
[ "$(grep -c "^#     ExecStart=$(sed -n 's/^ExecStart=//p' "$unit") --web.systemd-socket$" "$socket_unit")" = 1 ] ||
  fail "the socket unit does not give the service's command line with --web.systemd-socket"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$socket_unit" 2>&1 | grep -v -e "is not executable" -e "man voduzazed-exporter" \
    >"$tmp/verify" || true
  [ ! -s "$tmp/verify" ] || fail "systemd-analyze: $(cat "$tmp/verify")"
fi

# The unit's command line, with this folder's paths, on the example
# configuration: the program starts and serves.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "/usr/bin/voduzazed-exporter --config.file /etc/voduzazed-exporter.yml --credentials /var/lib/voduzazed-exporter" ]] ||
  fail "ExecStart: $exec_start"
"$src/tools/make-ca" "$tmp/ca" >/dev/null
mkdir -m 700 "$tmp/state" "$tmp/state/site-b"
cp "$tmp/ca/lanternfield.pem" "$tmp/state/"
cp "$tmp/ca/lanternfield.pem" "$tmp/state/site-b/"   # the example's auth
cp "$tmp/usr/share/doc/voduzazed/examples/voduzazed-exporter.yml" "$tmp/etc.yml"
# As the README has it: checked with the unit's credentials folder, which
# --config.check looks into.
"$tmp/usr/bin/voduzazed-exporter" --config.check --config.file "$tmp/etc.yml" \
  --credentials "$tmp/state" >/dev/null || fail "the example configuration does not pass --config.check"
rm "$tmp/state/lanternfield.pem"
"$tmp/usr/bin/voduzazed-exporter" --config.check --config.file "$tmp/etc.yml" \
  --credentials "$tmp/state" >/dev/null 2>&1 && fail "--config.check passes without lanternfield.pem"
cp "$tmp/ca/lanternfield.pem" "$tmp/state/"
for _ in $(seq 10); do
  port=$((20000 + RANDOM % 30000))
  (cd "$tmp/state" && exec "$tmp/usr/bin/voduzazed-exporter" --config.file "$tmp/etc.yml" \
    --credentials "$tmp/state" --web.listen-address "127.0.0.1:$port" 2>"$tmp/log") &
  pid=$!
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    [ "$(curl -fs "http://127.0.0.1:$port/-/ready" 2>/dev/null)" = "Ready." ] && break 2
    sleep 0.1
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  pid=
done
[ -n "$pid" ] || fail "the installed program did not serve: $(cat "$tmp/log")"
[ -s "$tmp/state/voduzazed.pem" ] || fail "no key made in the credentials folder"
[ "$(stat -c %a "$tmp/state/voduzazed.pem")" = 600 ] || fail "key file mode $(stat -c %a "$tmp/state/voduzazed.pem")"
kill -TERM "$pid"
wait "$pid" && status=0 || status=$?
pid=
[ "$status" = 0 ] || fail "SIGTERM: exit status $status"

# The package holds the same files (lintian is test_package's).
if command -v dpkg-deb >/dev/null; then
  cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack"; }
  dpkg-deb -c "$tmp"/pkg/voduzazed_*.deb | awk '{print $6}' | sed 's|^\./usr/||' >"$tmp/contents"
  for f in "${files[@]}"; do grep -qx "$f" "$tmp/contents" || fail "package lacks $f"; done
  depends=$(dpkg-deb -f "$tmp"/pkg/voduzazed_*.deb Depends)
  for d in libmicrohttpd12 libyaml-cpp; do
    [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
  done
fi
echo "ok: voduzazed-exporter installed, packaged, and started as its unit starts it"
