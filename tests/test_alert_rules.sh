#!/usr/bin/env bash
# The alerting rules of docs/acmeter-alerts.yml: Prometheus's own check, and
# its unit tests of each alert in tests/acmeter-alerts.test.yml. Skipped
# (77) without promtool, which Debian's prometheus package brings.
#   tests/test_alert_rules.sh SOURCE_DIR
set -euo pipefail
source=${1:-$(dirname "$0")/..}
if ! command -v promtool >/dev/null; then
  echo "test_alert_rules: no promtool on this machine (apt-get install prometheus): skipped"
  exit 77
fi
promtool check rules "$source/docs/acmeter-alerts.yml"
promtool test rules "$source/tests/acmeter-alerts.test.yml"
