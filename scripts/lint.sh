#!/usr/bin/env bash
# Checks formatting (clang-format) and names and a few bug patterns
# (clang-tidy, with .clang-tidy) without changing any file:
#   scripts/lint.sh [build-dir]
# clang-tidy reads the compile commands of a configured build (default: build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cd "$top"

echo "== clang-format"
git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' | xargs -0 clang-format --dry-run --Werror

echo "== coroutine awaits"
# GCC 12 miscompiles coroutines that await inside a condition, a ternary or
# a co_return (they crash at run time); each await is a statement of its own.
if git grep -n -E '(if|while) \(.*co_await|co_return co_await|[?:] co_await|(&&|\|\|) !?co_await' -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp'; then
  echo "lint: the awaits above must each be a statement of their own" >&2
  exit 1
fi

echo "== layering"
# A component may include its own headers and those of the components listed
# before it in src/CMakeLists.txt, never one listed after it: CMake's link
# order catches a component that links upward, this catches one that only
# includes upward (a header-only use that would start a cycle).
read -r -a order < <(sed -n 's/^foreach(component \(.*\))$/\1/p' src/CMakeLists.txt)
if ((${#order[@]} == 0)); then
  echo "lint: no component list found in src/CMakeLists.txt" >&2
  exit 2
fi
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
upward=0
while IFS=: read -r file line text; do
  [[ $text =~ ^#include\ \"([a-z_]+)/ ]] || continue
  used=${BASH_REMATCH[1]} owner=${file#src/}
  owner=${owner%%/*}
  [ -n "${rank[$used]+set}" ] || continue  # not a component's header
  if [ -z "${rank[$owner]+set}" ] || { [ "$used" != "$owner" ] && ((rank[$used] > rank[$owner])); }; then
    echo "$file:$line: $owner includes $used, which is not below it in src/CMakeLists.txt" >&2
    upward=1
  fi
done < <(git grep -n -E '^#include "[a-z_]+/' -- 'src/*/*')
if ((upward)); then
  echo "lint: the includes above reach up the component order" >&2
  exit 1
fi

echo "== clang-tidy"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; configure a build first" >&2
  exit 2
fi
jobs=${ZRS_LINT_JOBS:-2}
# clang 14 does not announce C++20 coroutines, so neither libstdc++'s
# <coroutine> nor Asio's awaitable switch on for it without being told.
coro=(-extra-arg=-D__cpp_impl_coroutine=201902L -extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1
      -extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE=1)
if command -v run-clang-tidy-14 >/dev/null; then
  # The file arguments are regular expressions over the database's paths.
  run-clang-tidy-14 -quiet -j "$jobs" -p "$build" -extra-arg=-Wno-unknown-warning-option "${coro[@]}" "^$top/src/.*\.cpp\$"
else
  git ls-files -z 'src/*.cpp' | xargs -0 -P "$jobs" -n 4 clang-tidy --quiet -p "$build" --extra-arg=-Wno-unknown-warning-option "${coro[@]/-extra-arg/--extra-arg}"
fi
