#!/usr/bin/env bash
# make lint: the Python (ruff), the shell scripts (shellcheck) and the
# layout of the C++ (clang-format), each by the project's own settings:
# pyproject.toml's [tool.ruff], .shellcheckrc and .clang-format.
#
# Silent when the tree passes; otherwise prints the findings of each checker
# that has some, and fails.  Changes no file: clang-format -i FILE applies
# the layout.  shellcheck and clang-format are Debian's (tools/packages.sh
# lint), ruff is pinned in an environment of its own in the cache.
set -euo pipefail
tool=lint
source "$(dirname "$0")/common.sh"
cd "$top"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
quietly tools/packages.sh lint
quietly env PYVER=3.11 VENV="$cache/venv-lint" REQS=tools/requirements/lint.txt tools/bootstrap.sh

python=(python tests tools demo examples setup.py)
shell=(tools/*.sh tools/bench/*.sh .ci/run)
mapfile -t cxx < <(find src -name '*.cpp' -o -name '*.h' | sort)
cxx+=(tests/*.cpp tests/fuzz/*.cpp tests/fuzz/*.h tools/bench/*.cpp)

failed=()
# check NAME COMMAND...: runs one checker; its findings are shown only when
# it fails.
check() {
    local name=$1 out
    shift
    if ! out=$("$@" 2>&1); then
        printf '%s\n\n' "$out" >&2
        failed+=("$name")
    fi
}

# No cache: ruff would leave one in the checkout, which pip copies.
check ruff "$cache/venv-lint/bin/ruff" check --quiet --no-cache --output-format concise "${python[@]}"
check shellcheck shellcheck "${shell[@]}"
check clang-format clang-format --dry-run --Werror "${cxx[@]}"

[ ${#failed[@]} -eq 0 ] || die "findings of ${failed[*]} above"
