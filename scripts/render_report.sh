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
  echo "chromium not installed (apt-get install chromium poppler-utils): no render" >&2
  exit 2
fi
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
# open PAGE NETLOG [more flags]: one headless run with every network request logged.
open_logged() {
  local page="$1" log="$2"
  shift 2
  rm -rf "$profile"/*
  "$browser" --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$profile" \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-default-apps --no-default-browser-check \
    --host-resolver-rules="MAP * ~NOTFOUND" --proxy-server="http://127.0.0.1:9" \
    --log-net-log="$log" --net-log-capture-mode=Default "$@" "file://$page" \
    2>>"$out/$name.chromium.log"
}
# The browser's own traffic (update, time and account checks) comes from an empty page too; only
# addresses beyond those can come from the report.
blank="$(mktemp --suffix=.html)"
echo '<!DOCTYPE html><html><head><meta charset="utf-8"><title>blank</title></head><body></body></html>' >"$blank"
open_logged "$(realpath "$blank")" "$out/blank.netlog.json" --print-to-pdf="$out/blank.pdf" --no-pdf-header-footer
rm -f "$blank" "$out/blank.pdf"
open_logged "$report" "$out/$name.netlog.json" --print-to-pdf="$out/$name.pdf" --no-pdf-header-footer
python3 - "$out/blank.netlog.json" "$out/$name.netlog.json" <<'PY'
import json, sys
from urllib.parse import urlsplit
def urls(path):
    found = set()
    def walk(x):
        if isinstance(x, dict):
            for k, v in x.items():
                if k in ("url", "original_url") and isinstance(v, str):
                    found.add(v)
                else:
                    walk(v)
        elif isinstance(x, list):
            for v in x:
                walk(v)
    walk(json.load(open(path)).get("events", []))
    return {u for u in found if not u.startswith(("file:", "data:", "chrome:", "about:"))}
key = lambda u: (lambda s: (s.scheme, s.netloc, s.path))(urlsplit(u))
browser = {key(u) for u in urls(sys.argv[1])}
page = urls(sys.argv[2])
outside = sorted(u for u in page if key(u) not in browser)
print(f"network log: {len(page)} address(es) requested, {len(page) - len(outside)} of them the "
      f"browser's own (also from an empty page), {len(outside)} from the report")
for u in outside:
    print("  requested by the report:", u)
sys.exit(1 if outside else 0)
PY
if command -v pdftoppm >/dev/null; then
  pdftoppm -png -r 70 -f 1 -l 2 "$out/$name.pdf" "$out/$name-page"
  ls "$out/$name"-page*.png
else
  echo "pdftoppm not installed: PDF only ($out/$name.pdf)" >&2
fi
