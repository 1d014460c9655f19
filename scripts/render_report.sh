#!/usr/bin/env bash
# Opens a written processing report the way a client would, in headless Chromium, with every
# network request logged and none able to leave the machine (unresolvable hosts, dead proxy),
# prints it to PDF and renders its first two pages to PNG (pdftoppm). Fails when the browser
# asked for anything but the report file itself.
#   scripts/render_report.sh REPORT.html OUTDIR
set -euo pipefail
report="$(realpath "$1")"
out="$(mkdir -p "$2" && realpath "$2")"
name="$(basename "$report" .html)"
browser="$(command -v chromium || command -v chromium-browser || true)"
if [ -z "$browser" ]; then
  echo "chromium not installed: no render" >&2
  exit 2
fi
netlog="$out/$name.netlog.json"
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
"$browser" --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$profile" \
  --disable-background-networking --disable-component-update --disable-sync \
  --disable-default-apps --no-default-browser-check --disable-features=Translate,OptimizationHints \
  --host-resolver-rules="MAP * ~NOTFOUND" --proxy-server="http://127.0.0.1:9" \
  --log-net-log="$netlog" --net-log-capture-mode=Default \
  --no-pdf-header-footer --print-to-pdf="$out/$name.pdf" "file://$report" 2>"$out/$name.chromium.log"
# Every address the page asked the network stack for, other than its own file and inline data.
python3 - "$netlog" "$report" <<'PY'
import json, sys
log = json.load(open(sys.argv[1]))
urls = set()
def walk(x):
    if isinstance(x, dict):
        for k, v in x.items():
            if k in ("url", "original_url") and isinstance(v, str):
                urls.add(v)
            else:
                walk(v)
    elif isinstance(x, list):
        for v in x:
            walk(v)
walk(log.get("events", []))
outside = sorted(u for u in urls if not u.startswith(("file:", "data:", "chrome:", "about:")))
print(f"network log: {len(urls)} address(es) seen, {len(outside)} outside the report")
for u in outside:
    print("  requested:", u)
sys.exit(1 if outside else 0)
PY
if command -v pdftoppm >/dev/null; then
  pdftoppm -png -r 70 -f 1 -l 2 "$out/$name.pdf" "$out/$name-page"
  ls "$out/$name"-page*.png
else
  echo "pdftoppm not installed: PDF only ($out/$name.pdf)" >&2
fi
