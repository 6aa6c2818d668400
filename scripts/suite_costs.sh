#!/usr/bin/env bash
# Writes testing/suite_costs.txt, the cost data a fresh build folder starts with (see the top
# CMakeLists.txt), from a build folder's own after a full test run: the suites of ten seconds or
# more, longest first. Take it from a run like CI's (`make test` with JOBS=2 on two cores) so
# that the seconds weigh as they do there. The package test is left out: its COST puts it first.
#
#   scripts/suite_costs.sh [BUILD_DIR]   (default build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-build/test}/Testing/Temporary/CTestCostData.txt
[ -s "$data" ] || { echo "no cost data in $data: run the tests there first" >&2; exit 1; }
awk '$0 == "---" { exit } NF == 3 && $3 >= 10 && $1 != "package_install" {
    printf "%s 1 %d\n", $1, $3 + 0.5 }' "$data" |
    LC_ALL=C sort -k3,3nr -k1,1 >testing/suite_costs.txt
echo "testing/suite_costs.txt: $(wc -l <testing/suite_costs.txt) suites"
