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

build_preset() {
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "$@"
}

# Runs clang-tidy-16 over the product sources (not tests, fuzzers or benchmarks) changed since
# scripts/tidy-baseline that the build compiles.
tidy_changed() {
  local build=$1 base files
  base=$(cat scripts/tidy-baseline)
  if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    echo "clang-tidy: baseline $base is not in this clone; checking nothing" >&2
    return 0
  fi
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- '*.cpp' |
    grep -F -x -f <(grep -o '"file": "[^"]*"' "$build/compile_commands.json" |
      sed -e 's/^"file": "//' -e 's/"$//' -e "s|^$top/||") | grep -v -E '(^|/)(tests|fuzz|bench)/' || true)
  [ ${#files[@]} -eq 0 ] && { echo "clang-tidy: no changed sources"; return 0; }
  echo "clang-tidy: ${#files[@]} changed sources"
  printf '%s\n' "${files[@]}" |
    xargs -P "$(nproc)" -n 4 clang-tidy-16 -p "$build" --quiet --warnings-as-errors='*' \
      --extra-arg=-Wno-ignored-optimization-argument # GCC's link-time optimisation flags
}
