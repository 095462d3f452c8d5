#!/bin/sh
# Includes in src/ run downward: each file includes headers of its own folder and of folders on
# lower floors of the layer order (layers.txt beside this script), never one above it or beside
# it on its floor, and every folder has its floor; the libraries link in the same order. The
# check runs on the source tree and then on small broken trees, each of which it must refuse.
set -eu

root=${1:?usage: layers_test.sh <source folder>}
order=$(cd "$(dirname "$0")" && pwd)/layers.txt

# check <tree>: prints each fault and fails when there is one.
check() {
  sound=true
  includes "$1" || sound=false
  links "$1" || sound=false
  $sound
}

# includes <tree>: the includes of every source file under src/.
includes() {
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

# links <tree>: the same order for the libraries that src/ links: a library links only those of
# its own folder, of the folders inside it (quorvin_shell those of shell/*) and of lower floors.
# A library of a folder with floors inside it (shell, base) spans them.
links() {
  (cd "$1/src" && find . -name CMakeLists.txt | sed 's|^\./||' | LC_ALL=C sort) |
    awk -v src="$1/src" '
      function fault(text) { print text; faults++ }
      # The lowest and highest floor of `folder` and the folders inside it; 0 when it has none.
      function span(folder, name) {
        low = high = 0
        for (name in floor) {
          if (name != folder && index(name, folder "/") != 1) continue
          if (!low || floor[name] < low) low = floor[name]
          if (floor[name] > high) high = floor[name]
        }
      }
      FNR == NR {
        sub(/#.*/, "")
        if (NF) floors++
        for (i = 1; i <= NF; i++) floor[$i] = floors
        next
      }
      {
        lists = $0
        folder = lists
        sub(/\/?CMakeLists\.txt$/, "", folder)
        if (folder == "") folder = "."
        text = ""
        while ((getline line < (src "/" lists)) > 0) { sub(/#.*/, "", line); text = text " " line }
        close(src "/" lists)
        rest = text
        while (match(rest, /add_library\([ \t]*[A-Za-z0-9_]+/)) {
          name = substr(rest, RSTART, RLENGTH)
          sub(/^add_library\([ \t]*/, "", name)
          home[name] = folder
          rest = substr(rest, RSTART + RLENGTH)
        }
        rest = text
        while (match(rest, /target_link_libraries\([^)]*\)/)) {
          call = substr(rest, RSTART + 22, RLENGTH - 23)
          rest = substr(rest, RSTART + RLENGTH)
          count = split(call, words, /[ \t]+/)
          first = 0
          for (i = 1; i <= count; i++) {
            if (words[i] == "") continue
            if (!first) { first = i; continue }
            if (words[i] ~ /^quorvin_[a-z_]+$/) calls[++linked] = lists SUBSEP words[first] SUBSEP words[i]
          }
        }
      }
      END {
        for (k = 1; k <= linked; k++) {
          split(calls[k], part, SUBSEP)
          user = part[2]; used = part[3]
          if (!(user in home) || !(used in home)) continue
          from = home[user]; to = home[used]
          if (to == from || index(to, from "/") == 1) continue
          span(from); user_low = low
          span(to); used_high = high
          if (!user_low || !used_high) continue  # a folder without a floor is reported by its files
          if (used_high >= user_low)
            fault("src/" part[1] ": " user " (" from ") links " used " (" to "), which is not below it")
        }
        exit faults > 0
      }' "$order" -
}

. "$(dirname "$0")/../support/tree_check.sh"
check_tree "$root" "the includes and links"

# Broken trees: each must be refused, with the fault it holds named.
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
accepted sound "a sound tree"
tree upward && put upward shell/foundation/main_thread.cpp '#include "shell/core/app.hpp"'
refused upward "src/shell/foundation/main_thread.cpp: includes shell/core/app.hpp, a floor above shell/foundation"
tree beside && put beside desktop_updates/rules.cpp '#include "oauth/commands.hpp"'
refused beside "includes oauth/commands.hpp, beside it: desktop_updates and oauth share a floor"
# A reach through __has_include counts as an include.
tree reach && put reach shell/ipc/permissions.cpp '#if __has_include("shell/core/app.hpp")' '#endif'
refused reach "src/shell/ipc/permissions.cpp: includes shell/core/app.hpp, a floor above shell/ipc"
tree relative && put relative shell/ipc/permissions.cpp '#include "../core/app.hpp"'
refused relative "src/shell/ipc/permissions.cpp: includes shell/core/app.hpp, a floor above shell/ipc"
tree unplaced && put unplaced shell/widgets/button.hpp
refused unplaced "src/shell/widgets/button.hpp: its folder shell/widgets is on no floor"
tree missing && put missing app/run.cpp '#include "app/gone.hpp"'
refused missing 'src/app/run.cpp: includes "app/gone.hpp", no file under src/'
# Libraries: one that links a library above it, or one beside it on its floor.
library() { printf '%s\n' "add_library($3 STATIC x.cpp)" "$4" >"$work/$1/src/$2/CMakeLists.txt"; }
tree linked
library linked shell quorvin_shell "target_link_libraries(quorvin_shell PUBLIC quorvin_base quorvin_bus)"
library linked shell/foundation quorvin_bus "target_link_libraries(quorvin_bus PUBLIC quorvin_base)"
library linked base quorvin_base ""
library linked oauth quorvin_oauth "target_link_libraries(quorvin_oauth PUBLIC quorvin_shell)"
accepted linked "sound links"
tree link_up
library link_up shell quorvin_shell "target_link_libraries(quorvin_shell
  PUBLIC quorvin_base # the pure libraries
  PRIVATE quorvin_oauth)"
library link_up oauth quorvin_oauth ""
refused link_up "src/shell/CMakeLists.txt: quorvin_shell (shell) links quorvin_oauth (oauth), which is not below it"
tree link_beside
library link_beside oauth quorvin_oauth "target_link_libraries(quorvin_oauth PUBLIC quorvin_updates)"
mkdir -p "$work/link_beside/src/desktop_updates"
library link_beside desktop_updates quorvin_updates ""
refused link_beside "quorvin_oauth (oauth) links quorvin_updates (desktop_updates), which is not below it"

finish
