#!/bin/sh
# The documentation holds together: the README links every page in docs/, and every relative link
# in the README and in docs/ reaches a file that exists and, with a #fragment, a heading in it.
# The check runs on the source tree and then on small broken trees, each of which it must refuse.
set -eu

root=${1:?usage: docs_links_test.sh <source folder>}

# Each relative link of a Markdown file, one "target" a line: inline links outside code spans and
# indented code blocks; web addresses and mail links left out.
links() {
  awk '
    /^    / || /^\t/ { next }
    { line = $0; gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)]*\)/)) {
        print substr(line, RSTART + 2, RLENGTH - 3); line = substr(line, RSTART + RLENGTH)
      } }' "$1" | grep -Ev '^([a-z][a-z0-9+.-]*:|$)' || true
}

# The anchors of a file's headings, as the usual Markdown renderers make them.
anchors() {
  sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# check <tree>: prints each fault and fails when there is one.
check() {
  tree=$1 faults=0
  for page in "$tree"/docs/*.md; do
    [ -e "$page" ] || continue
    name=docs/$(basename "$page")
    links "$tree/README.md" | grep -Eq "^(\./)?$name(#.*)?$" ||
      { echo "README.md does not link $name"; faults=$((faults + 1)); }
  done
  for file in "$tree/README.md" "$tree"/docs/*.md; do
    [ -e "$file" ] || continue
    dir=$(dirname "$file")
    for link in $(links "$file"); do
      path=${link%%#*} fragment=
      case $link in *'#'*) fragment=${link#*#} ;; esac
      target=$file
      [ -z "$path" ] || target=$dir/$path
      if [ ! -e "$target" ]; then
        echo "${file#"$tree"/}: $link: no such file"; faults=$((faults + 1))
      elif [ -n "$fragment" ] && ! anchors "$target" | grep -qx -- "$fragment"; then
        echo "${file#"$tree"/}: $link: no such heading"; faults=$((faults + 1))
      fi
    done
  done
  [ "$faults" -eq 0 ]
}

. "$(dirname "$0")/../support/tree_check.sh"
check_tree "$root" "the documentation"

# Broken trees: each must be refused, with the fault it holds named.
tree() {
  mkdir -p "$work/$1/docs" "$work/$1/src"
  printf '# Shell\n\n## Read on\n\n- [A](docs/a.md), [B](./docs/b.md#two-words)\n' >"$work/$1/README.md"
  printf '# A\n\nSee `src/x.cpp` and [B](b.md) and [back](../README.md#read-on).\n' >"$work/$1/docs/a.md"
  printf '# B\n\n## Two Words\n\n    [not a link](missing.md)\n[web](https://example.org)\n' \
    >"$work/$1/docs/b.md"
}
tree sound
accepted sound "a sound tree"
tree unlinked && printf '# C\n' >"$work/unlinked/docs/c.md"
refused unlinked "README.md does not link docs/c.md"
tree missing && echo 'Code: [x](../src/gone.cpp).' >>"$work/missing/docs/a.md"
refused missing "docs/a.md: ../src/gone.cpp: no such file"
# src/ lies beside docs/, not in it: from docs/ the path needs ../
tree wrong_dir && echo 'The [layout](src/) from here.' >>"$work/wrong_dir/docs/b.md"
refused wrong_dir "docs/b.md: src/: no such file"
tree heading && echo '[gone](docs/a.md#nowhere)' >>"$work/heading/README.md"
refused heading "README.md: docs/a.md#nowhere: no such heading"

finish
