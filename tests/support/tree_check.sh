# Shared by the source-tree checks (tests/docs, tests/layers), sourced after they define
# `check <tree>`, which prints the faults it finds and fails on any. Runs the check on the real
# tree, then gives the script a scratch folder for broken trees and `refused <tree> <fault>`, which
# fails the run unless the check refuses $work/<tree> and names that fault. End the script with
# `finish`.
#   check_tree <source folder> <what the check covers>
failures=0
check_tree() {
  check "$1" || { echo "FAIL: $2 above" >&2; failures=$((failures + 1)); }
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
refused() {
  tree=$work/$1 expected=$2
  if report=$(check "$tree"); then
    echo "FAIL: $1: passed" >&2; failures=$((failures + 1))
  elif ! printf '%s\n' "$report" | grep -qF -- "$expected"; then
    echo "FAIL: $1: reported '$report', not '$expected'" >&2; failures=$((failures + 1))
  fi
}
# accepted <tree> <what>: fails the run when the check refuses a sound tree.
accepted() {
  check "$work/$1" >/dev/null || { echo "FAIL: $2: refused" >&2; failures=$((failures + 1)); }
}
finish() {
  [ "$failures" -eq 0 ]
}
