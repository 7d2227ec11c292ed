#!/usr/bin/env bash
# The landing page as an operator sees it in a real browser (headless
# Chromium): after a probe it lists that probe with its result and a link to
# its story, and the link leads to the story (the steps, then the metrics).
# A screenshot of the page is kept in the build folder
# (test-artifacts/exporter-landing.png).
set -euo pipefail
vz=$1 agent_bin=$2 src=$3
. "$src/tests/prometheus_common.sh"
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "chromium is not installed (scripts/install-deps --all)"; exit 1; }
artifacts=$(cd "$(dirname "$vz")" && pwd)/test-artifacts
mkdir -p "$artifacts"

# browse WHAT URL ARGS...: headless Chromium on URL with a profile of its own,
# at most 60 s; its output on standard output, its log in $tmp/WHAT.log.
browse() {
  local what=$1 url=$2
  shift 2
  rm -rf "$tmp/profile-$what"
  timeout 60 "$browser" --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --user-data-dir="$tmp/profile-$what" \
    "$@" "$url" 2>"$tmp/$what.log"
}

start_agent agent "$src/examples/agent-values.txt"
start_exporter exporter "$src/examples/voduzazed-exporter.yml"
target=127.0.0.1:$agent_port
base=http://127.0.0.1:$exporter_port

# One probe that answers and one that does not, then the page.
curl -fs "$base/probe?target=$target&module=if" | grep -qx 'zeq_up 1' || fail "the probe did not answer"
curl -fs "$base/probe?target=127.0.0.1:1&module=env" | grep -qx 'zeq_up 0' || fail "the probe of no agent was up"
browse landing "$base/" --dump-dom >"$tmp/landing.html" || fail "chromium could not load the landing page"

# The table as the browser built it: a row per probe, newest first.
rows=$(tr -d '\n' <"$tmp/landing.html" | grep -o '<tr class="probe">.*</tr>' | sed 's|</tr>|&\n|g')
[ "$(grep -c 'class="probe"' <<<"$rows")" = 2 ] || { cat "$tmp/landing.html"; fail "not two probes listed"; }
first=$(sed -n 1p <<<"$rows") second=$(sed -n 2p <<<"$rows")
[[ "$first" == *'<td class="target">127.0.0.1:1</td><td class="module">env</td><td class="result">down</td>'* ]] ||
  fail "the newest row is not the failed probe: $first"
[[ "$first" == *'<td class="error">module env: cannot connect to 127.0.0.1:1'* ]] ||
  fail "the failed probe's row gives no error: $first"
[[ "$second" == *"<td class=\"target\">$target</td><td class=\"module\">if</td><td class=\"result\">up</td>"* ]] ||
  fail "the probe of the agent is not listed as up: $second"

# Its link, followed as the browser would: the story of the same probe.
href=$(grep -o 'class="debug" href="[^"]*"' <<<"$second" | sed -e 's/.*href="//' -e 's/"$//' -e 's/&amp;/\&/g')
[ "$href" = "/probe?target=127.0.0.1%3A$agent_port&module=if&debug=true" ] || fail "the probe's link is $href"
browse story "$base$href" --dump-dom >"$tmp/story.html" || fail "chromium could not load $href"
for line in "probe of $target" "module if (user mrtg)" "kept session to $target" \
  "request: all rows of if-ifTable" "answer: " "The metrics of this probe:" "zeq_up 1"; do
  grep -qF "$line" "$tmp/story.html" || { cat "$tmp/story.html"; fail "the story has no '$line'"; }
done

# The page as the operator sees it, kept for people to look at.
rm -f "$artifacts/exporter-landing.png"
(cd "$tmp" && browse shot "$base/" --window-size=1280,800 --screenshot="$artifacts/exporter-landing.png" >/dev/null) ||
  fail "chromium could not take the screenshot"
[ "$(head -c 8 "$artifacts/exporter-landing.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "no PNG screenshot in $artifacts"
echo "ok: the landing page lists both probes in a browser, its link gives the story; screenshot in $artifacts/exporter-landing.png"
