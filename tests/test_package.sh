#!/usr/bin/env bash
# The Debian package as a maintainer would check it: cpack builds it from this
# build's install rules, and lintian reports no error and no warning (a tag
# that has to stay is overridden in packaging/lintian-overrides, with its
# reason). Also what lintian cannot know: the dependencies and the contents.
#   test_package.sh VODUZAZED ZEQ_AGENT SOURCE_DIR
set -euo pipefail
vz=$1
build=$(dirname "$vz")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps --all)"

# -B keeps the package and cpack's staging folder out of the build folder.
cpack --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/voduzazed_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no package made"
deb=${debs[0]}

depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libssl3 libxml2 openssl; do
  case ", $depends," in *", $d"[\ ,]*) ;; *) fail "Depends lacks $d: $depends" ;; esac
done

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$tmp/contents"
for f in usr/bin/voduzazed usr/bin/voduzazed-cfgmaker usr/bin/voduzazed-test-agent \
  usr/bin/voduzazed-lab-ca usr/lib/nagios/plugins/check_zeq usr/share/man/man1/check_zeq.1.gz \
  usr/share/man/man1/voduzazed.1.gz \
  usr/share/man/man1/voduzazed-cfgmaker.1.gz usr/share/man/man1/voduzazed-test-agent.1.gz \
  usr/share/man/man1/voduzazed-lab-ca.1.gz usr/share/doc/voduzazed/copyright \
  usr/share/doc/voduzazed/changelog.gz usr/share/doc/voduzazed/monitoring/alerts.yml \
  usr/share/doc/voduzazed/monitoring/alerts_test.yml usr/share/doc/voduzazed/monitoring/dashboard.json \
  usr/share/doc/voduzazed/examples/prometheus-shard.yml usr/share/doc/voduzazed/examples/prometheus-global.yml \
  usr/share/doc/voduzazed/examples/zeq-agents.yml usr/share/doc/voduzazed/examples/prometheus-https.yml; do
  grep -qx "$f" "$tmp/contents" || fail "package lacks $f"
done

# Run as root, lintian remarks on it on standard error; only its findings
# on standard output count.
if ! lintian --fail-on error,warning "$deb" >"$tmp/lintian.out" 2>"$tmp/lintian.err"; then
  cat "$tmp/lintian.out" "$tmp/lintian.err"
  fail "lintian"
fi
if grep -E '^[EW]: ' "$tmp/lintian.out"; then fail "lintian reports errors or warnings"; fi
echo "package $(basename "$deb"): lintian clean"
