# Shared by scripts/run and scripts/test: install what is missing, then configure and build.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

# Installs the Debian packages listed in the given files that are not installed yet.
ensure_packages() {
  local missing=() pkg
  while read -r pkg; do
    [ -z "$pkg" ] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < <(cat "$@" | sed -e 's/#.*//' -e 's/[[:space:]]//g')
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# A cache outside the clone makes rebuilds from a fresh clone cheap.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velk-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the clone, so clones and worktrees in other folders share cached objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Runs one step of a run and prints its wall-clock and CPU time (its children's included), so a slow
# run shows where its time went.
timed() {
  local name=$1; shift
  local TIMEFORMAT="== $name: %0R s wall, %0U s user + %0S s system"
  time "$@"
}

build_preset() {
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "$@"
}

# clang-tidy-16 (.clang-tidy) over the product code: every source the build compiles outside tests,
# test support, fuzzers and benchmarks, and the product headers they include.

# The product headers findings are reported in: include/ and src/ of the folders that hold product
# headers, anchored at this checkout so that generated headers under the build tree never match.
tidy_header_filter() {
  local dirs
  dirs=$(git ls-files '*.hpp' '*.h' | grep -E '/(include|src)/' | grep -v -E '(^|/)(tests|testing|fuzz|bench)/' |
    sed -E 's#/(include|src)/.*##' | sort -u | paste -s -d '|')
  printf '^%s/(%s)/(include|src)/' "$(tidy_regex_quote "$top")" "$(tidy_regex_quote "$dirs")"
}

# Quotes the characters of a path that a POSIX extended regex would read as operators, except '|'.
tidy_regex_quote() {
  sed -e 's/[].[\\*^$+?(){}]/\\&/g' <<<"$1"
}

# Prints the product sources (relative to the checkout) that the build in $1 compiles.
tidy_product_sources() {
  local build=$1
  git ls-files '*.cpp' '*.c' | grep -v -E '(^|/)(tests|testing|fuzz|bench)/' |
    grep -F -x -f <(grep -o '"file": "[^"]*"' "$build/compile_commands.json" |
      sed -e 's/^"file": "//' -e 's/"$//' -e "s|^$top/||") || true
}

# Prints the sources (relative to the checkout) of every object of the build in $1 that read one of the
# given files (relative to the checkout), from Ninja's record of the headers each compilation read.
tidy_dependents() {
  local build; build=$(cd "$1" && pwd); shift
  awk -v top="$top/" -v build="$build/" '
    # Ninja records paths as the compiler saw them: absolute, or relative to the build folder.
    function absolute(path,  parts, n, i, out, k) {
      if (path !~ /^\//) path = build path
      n = split(path, parts, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k > 0) k--; continue }
        out[++k] = parts[i]
      }
      path = ""
      for (i = 1; i <= k; i++) path = path "/" out[i]
      return path
    }
    function flush(  i) { if (hit) for (i = 1; i <= n; i++) print srcs[i]; hit = 0; n = 0 }
    FNR == NR { changed[top $0] = 1; next }
    /^[^ ]/ { flush(); next }
    /^ / { dep = absolute($1)
           if (dep in changed) hit = 1
           if (dep ~ /\.(cpp|c)$/) srcs[++n] = dep
           next }
    END { flush() }' \
    <(printf '%s\n' "$@") <(ninja -C "$build" -t deps 2>/dev/null) | sed -e "s|^$top/||"
}

# Runs clang-tidy-16 on the given product sources (relative to the checkout); fails on any finding.
tidy_files() {
  local build=$1; shift
  [ $# -eq 0 ] && return 0
  printf '%s\n' "$@" |
    xargs -P "$(nproc)" -n 4 clang-tidy-16 -p "$build" --quiet --warnings-as-errors='*' \
      --header-filter="$(tidy_header_filter)" \
      --extra-arg=-Wno-ignored-optimization-argument # GCC's link-time optimisation flags
}

# The whole tree takes ~50 CPU-minutes, so a run checks what changed since scripts/tidy-baseline (a
# commit at which the whole tree was clean): the product sources that changed and those that include a
# product header that changed. A change to .clang-tidy checks all; a clone without the baseline, none.
tidy_changed() {
  local build=$1 base all=0 changed sources files headers
  base=$(cat scripts/tidy-baseline)
  mapfile -t sources < <(tidy_product_sources "$build")
  if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    # A shallow clone lacks the history to tell what changed, and checking the whole tree instead takes
    # ~50 CPU-minutes: some 25 minutes of a two-core CI run, more than half of what the run may take.
    echo "clang-tidy: baseline $base is not in this clone; checking nothing" >&2
    return 0
  elif ! git diff --quiet "$base" -- .clang-tidy; then
    echo "clang-tidy: .clang-tidy changed since $base; checking every product source"
    all=1
  fi
  if [ $all -eq 1 ]; then
    files=("${sources[@]}")
  else
    changed=$(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.c' '*.hpp' '*.h')
    mapfile -t files < <({
      printf '%s\n' "$changed"
      mapfile -t headers < <(grep -E '\.(hpp|h)$' <<<"$changed" || true)
      [ ${#headers[@]} -eq 0 ] || tidy_dependents "$build" "${headers[@]}"
    } | grep -F -x -f <(printf '%s\n' "${sources[@]}") | sort -u || true)
  fi
  [ ${#files[@]} -eq 0 ] && { echo "clang-tidy: no changed sources"; return 0; }
  echo "clang-tidy: ${#files[@]} of ${#sources[@]} product sources"
  tidy_files "$build" "${files[@]}"
}

# Makes the locale (e.g. de_DE.UTF-8) available when the machine does not have it yet.
ensure_locale() {
  local name=$1 normal
  normal=$(tr '[:upper:]' '[:lower:]' <<<"$name" | sed 's/utf-8/utf8/')
  locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]' | grep -qx "$normal" && return 0
  echo "Generating the locale $name"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo localedef -i "${name%%.*}" -f "${name#*.}" "$name"
}

# Runs every fuzz target of the build in $1 once over each file of its folder's seed corpora (every
# `*seeds` folder beside its source: the seeds and the finds kept as regressions), without fuzzing, so a
# mended fault stays mended. Files are passed one by one, so libFuzzer writes nothing into the checkout.
replay_fuzz_corpora() {
  local build=$1 fuzzer name dir folder files
  for fuzzer in "$build"/bin/*Fuzzer; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    # The source folder of the target, from where its objects are built.
    dir=$(find "$build" -type d -name "$name.dir" -path '*/CMakeFiles/*' | head -n 1)
    [ -n "$dir" ] || { echo "No objects of $name in $build" >&2; return 1; }
    folder=${dir#"$build"/}
    folder=${folder%%/CMakeFiles/*}
    mapfile -t files < <(find "$folder" -path "$folder/*seeds/*" -type f | sort)
    [ ${#files[@]} -gt 0 ] || continue
    echo "$name: ${#files[@]} files"
    "$fuzzer" -runs=0 "${files[@]}" >/dev/null 2>"$build/$name-replay.log" ||
      { cat "$build/$name-replay.log" >&2; return 1; }
  done
}

# What a test run must leave as it found it: the checkout's changed and new files outside build/,
# ignored ones included.
checkout_state() {
  # git still names the ignored build/ itself despite the exclusion, so it is dropped by name.
  git status --porcelain --untracked-files=all --ignored=matching -- . ':(exclude)build' 2>/dev/null |
    grep -vx '!! build/' || true
}

# The user's home as a test run must leave it: every entry's type, mode, size and modification time
# (nanoseconds), so a file written, added or removed shows. The compiler cache is left out: the build
# fills it. Test programs run in homes of their own, and the shells they start through the helper find
# those homes in the account database (run-in-own-home.sh), so nothing else in the home may change.
home_state() {
  local h=$HOME cache checkout
  [ -d "$h" ] || return 0
  cache=$(realpath -m "$CCACHE_DIR")
  # A checkout inside the home changes with every build; the checkout check covers it. Shell history is
  # the user's shell's, not the tests'.
  checkout=$(git rev-parse --show-toplevel 2>/dev/null || pwd)
  find "$(realpath "$h")" -path "$cache" -prune -o -path "$(realpath "$checkout")" -prune \
    -o -name '.bash_history*' -prune -o -printf '%p %y %m %s %T@\n' 2>/dev/null | sort
  true
}

# Fails with the difference when a state taken before the run differs from the one after it.
expect_unchanged() {
  local what=$1 before=$2 after=$3
  [ "$before" == "$after" ] && return 0
  echo "The tests changed $what:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  return 1
}
