#!/usr/bin/env bash
# scripts/check-rooms on small trees of its own making, then on this checkout.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
check="$here/../check-rooms"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A tree whose VELK_FOLDERS lists the given folders in that order, each a library named after it.
make_tree() {
  local tree=$1; shift
  rm -rf "$tree" && mkdir -p "$tree"
  {
    echo "set(VELK_FOLDERS"
    printf '  %s # a comment\n' "$@"
    echo ")"
    echo "if(VELK_BUILD_TESTS)"
    echo "  list(APPEND VELK_FOLDERS checks)"
    echo "endif()"
  } >"$tree/CMakeLists.txt"
  git -C "$tree" init -q
}
library() { # tree folder name header [links...]
  local tree=$1 folder=$2 name=$3 header=$4; shift 4
  mkdir -p "$tree/$folder/include/$name" "$tree/$folder/src"
  echo "#pragma once" >"$tree/$folder/include/$name/$header"
  printf 'velk_library(%s\n  SOURCES src/%s.cpp\n  LIBS %s\n  PRIVATE_LIBS Qt6::Widgets)\n' \
    "$name" "$name" "$*" >"$tree/$folder/CMakeLists.txt"
  echo "// nothing" >"$tree/$folder/src/$name.cpp"
}

# expect TREE STATUS [TEXT...]: the check's exit status, and each text in its output.
expect() {
  local tree=$1 status=$2 out got=0; shift 2
  out=$("$check" "$tree" 2>&1) || got=$?
  [ "$got" -eq "$status" ] || fail "$tree: exit $got, expected $status; output: $out"
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || fail "$tree: output lacks '$text': $out"
  done
}

# Downward only: passes.
tree="$work/down"
make_tree "$tree" base base/ui app
library "$tree" base Base Base.hpp
library "$tree" base/ui BaseUI View.hpp Base
library "$tree" app App App.hpp BaseUI Base
printf '#include <BaseUI/View.hpp>\n#include "Base/Base.hpp"\n#include <App/App.hpp>\n#include <vector>\n' \
  >"$tree/app/src/App.cpp"
mkdir -p "$tree/checks" && echo '#include <App/App.hpp>' >"$tree/checks/Check.cpp"
mkdir -p "$tree/app/tests" && echo '#include "../../base/src/Base.hpp"' >"$tree/app/tests/AppTests.cpp"
expect "$tree" 0

# A lower folder includes and links a higher one, from a source, a header and a test; a nested
# folder (base/ui) is its own room, not its parent's.
tree="$work/up"
make_tree "$tree" base base/ui app
library "$tree" base Base Base.hpp App
library "$tree" base/ui BaseUI View.hpp
library "$tree" app App App.hpp
echo '  #  include "BaseUI/View.hpp"' >"$tree/base/src/Base.cpp"
printf '#pragma once\n\n#include <App/App.hpp>\n' >"$tree/base/ui/include/BaseUI/View.hpp"
mkdir -p "$tree/base/tests"
echo '#include <App/App.hpp>' >"$tree/base/tests/BaseTests.cpp"
echo '#include "../../app/tests/Scripted.hpp"' >"$tree/base/tests/MoreTests.cpp"
printf 'target_link_libraries(BaseUI PRIVATE\n  App) # the link\n' >>"$tree/base/ui/CMakeLists.txt"
expect "$tree" 1 \
  "base/src/Base.cpp:1: base includes <BaseUI/...> of base/ui" \
  "base/ui/include/BaseUI/View.hpp:3: base/ui includes <App/...> of app" \
  "base/tests/BaseTests.cpp:1: base includes <App/...> of app" \
  'base/tests/MoreTests.cpp:1: base includes "../../app/tests/Scripted.hpp" of app' \
  "base/CMakeLists.txt: Base of base links App of app" \
  "base/ui/CMakeLists.txt: BaseUI of base/ui links App of app"

# A file not yet added to git counts too.
tree="$work/untracked"
make_tree "$tree" base app
library "$tree" base Base Base.hpp
library "$tree" app App App.hpp Base
git -C "$tree" add -A
echo '#include <App/App.hpp>' >"$tree/base/src/New.cpp"
expect "$tree" 1 "base/src/New.cpp:1: base includes <App/...> of app"

# This checkout.
expect "$here/../.." 0

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "check-rooms: all cases pass"
