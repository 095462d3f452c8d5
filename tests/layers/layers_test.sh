#!/bin/sh
# Includes in src/ run downward: each file includes headers of its own folder and of folders on
# lower floors of the layer order (layers.txt beside this script), never one above it or beside
# it on its floor, and every folder has its floor. The check runs on the source tree and then on
# small broken trees, each of which it must refuse.
set -eu

root=${1:?usage: layers_test.sh <source folder>}
order=$(cd "$(dirname "$0")" && pwd)/layers.txt

# check <tree>: prints each fault and fails when there is one.
check() {
  (cd "$1/src" && find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) |
    sed 's|^\./||' | LC_ALL=C sort) |
    awk -v src="$1/src" '
      function folder_of(path, at) {
        at = match(path, /\/[^\/]*$/)
        return at ? substr(path, 1, at - 1) : "."
      }
      # The path without "." and ".." parts; empty when it leaves src/.
      function normal(path, count, parts, kept, i, k, out) {
        count = split(path, parts, "/")
        k = 0
        for (i = 1; i <= count; i++) {
          if (parts[i] == "" || parts[i] == ".") continue
          if (parts[i] == "..") { if (k == 0) return ""; k--; continue }
          kept[++k] = parts[i]
        }
        out = ""
        for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") kept[i]
        return out
      }
      function exists(path, line, read) {
        read = (getline line < path)
        close(path)
        return read >= 0
      }
      # The header as the compiler finds it: beside the including file first, then under src/.
      function resolve(file, name, here, beside) {
        here = folder_of(file)
        beside = normal((here == "." ? "" : here "/") name)
        if (beside != "" && exists(src "/" beside)) return beside
        name = normal(name)
        if (name != "" && exists(src "/" name)) return name
        return ""
      }
      function fault(text) { print text; faults++ }

      FNR == NR {
        sub(/#.*/, "")
        if (NF) floors++
        for (i = 1; i <= NF; i++) {
          if ($i in floor) fault("layers.txt: " $i " is on two floors")
          floor[$i] = floors
        }
        next
      }
      {
        file = $0
        here = folder_of(file)
        if (!(here in floor)) { fault("src/" file ": its folder " here " is on no floor"); next }
        path = src "/" file
        while ((getline line < path) > 0) {
          if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/ && line !~ /__has_include[ \t]*\([ \t]*"/)
            continue
          name = line
          sub(/^[^"]*"/, "", name)
          sub(/".*$/, "", name)
          target = resolve(file, name)
          if (target == "") { fault("src/" file ": includes \"" name "\", no file under src/"); continue }
          there = folder_of(target)
          # A folder on no floor is reported through its own files.
          if (there == here || !(there in floor) || floor[there] < floor[here]) continue
          if (floor[there] == floor[here])
            fault("src/" file ": includes " target ", beside it: " here " and " there " share a floor")
          else
            fault("src/" file ": includes " target ", a floor above " here)
        }
        close(path)
      }
      END { exit faults > 0 }' "$order" -
}

failures=0
check "$root" || { echo "FAIL: the includes above" >&2; failures=$((failures + 1)); }

# Broken trees: each must be refused, with the fault it holds named.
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
# put <tree> <file under src/> [<line>...]: writes the file with those lines.
put() {
  file=$work/$1/src/$2
  shift 2
  mkdir -p "$(dirname "$file")"
  printf '%s\n' '#pragma once' "$@" >"$file"
}
# A sound tree: includes downward, within a folder (also by a path beside the file), and from
# main.cpp.
tree() {
  put "$1" shell/foundation/barrier.hpp '#include <exception>'
  put "$1" shell/core/app.hpp '#include "shell/foundation/barrier.hpp"'
  put "$1" shell/core/app.cpp '#include "shell/core/app.hpp"' '#include "app.hpp"'
  put "$1" oauth/commands.hpp '#include "shell/core/app.hpp"' '  #  include "base/url/url.hpp"'
  put "$1" base/url/url.hpp '#include "base/text/utf8.hpp"'
  put "$1" base/text/utf8.hpp
  put "$1" main.cpp '#include "launcher/launcher.hpp"'
  put "$1" launcher/launcher.hpp '#include "oauth/commands.hpp"'
}
tree sound
check "$work/sound" >/dev/null || { echo "FAIL: a sound tree is refused" >&2; failures=$((failures + 1)); }
tree upward && put upward shell/foundation/main_thread.cpp '#include "shell/core/app.hpp"'
refused upward "src/shell/foundation/main_thread.cpp: includes shell/core/app.hpp, a floor above shell/foundation"
tree beside && put beside desktop_updates/rules.cpp '#include "oauth/commands.hpp"'
refused beside "includes oauth/commands.hpp, beside it: desktop_updates and oauth share a floor"
# The reach the web context once made for the asset scheme, had the scheme sat above it.
tree reach && put reach shell/ipc/route.cpp '#if __has_include("shell/core/app.hpp")' '#endif'
refused reach "src/shell/ipc/route.cpp: includes shell/core/app.hpp, a floor above shell/ipc"
tree relative && put relative shell/ipc/route.cpp '#include "../core/app.hpp"'
refused relative "src/shell/ipc/route.cpp: includes shell/core/app.hpp, a floor above shell/ipc"
tree unplaced && put unplaced shell/widgets/button.hpp
refused unplaced "src/shell/widgets/button.hpp: its folder shell/widgets is on no floor"
tree missing && put missing app/run.cpp '#include "app/gone.hpp"'
refused missing 'src/app/run.cpp: includes "app/gone.hpp", no file under src/'

[ "$failures" -eq 0 ]
