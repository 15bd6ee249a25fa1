#!/usr/bin/env bash
# Runs the web view's browser test, or skips it (exit status 77, which CTest
# counts as skipped) when this machine lacks what it needs: node, the
# playwright-core package installed into the build tree, or Debian's chromium.
# Usage: run_web_view_test.sh RECEIVER FIXTURE-WRITER NODE-MODULES ARTIFACT-DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
modules=$3
chromium=/usr/bin/chromium

skip() {
  echo "SKIP: $1" >&2
  exit 77
}
command -v node >/dev/null || skip "node is not installed (scripts/install-deps.sh installs it)"
[[ $(node -p 'process.versions.node.split(".")[0]') -ge 20 ]] ||
  skip "node $(node --version) is older than playwright-core needs (20 or later)"
[[ -f $modules/playwright-core/package.json ]] ||
  skip "playwright-core is not in $modules (run: npm ci --prefix $(dirname "$modules"))"
[[ -x $chromium ]] || skip "$chromium is missing (apt-get install chromium)"

exec node "$here/web_view.test.mjs" --receiver "$1" --fixtures "$2" --modules "$modules" \
  --artifacts "$4" --chromium "$chromium"
