#!/usr/bin/env bash
# Builds the module for the environment $VENV (default .venv) into the
# folder of its series, build/module-X.Y (module_folder, tools/common.sh),
# its objects into build/temp-X.Y, so that 2.7's and 3's never mix.
# Nothing goes to the top of the checkout: an interpreter started there
# would import that first, whatever its series.  A module left there by an
# older in-place build is removed.
#
#   tools/build_module.sh [BUILD_EXT_OPTION ...]    e.g. --force
#
# The environments in the project import the build from any folder (their
# path file, tools/bootstrap.sh); another interpreter of the series needs
# PYTHONPATH=build/module-X.Y:python.
set -euo pipefail
tool=build
source "$(dirname "$0")/common.sh"
cd "$top"
py=$(venv_python)
series=$(python_series "$py")
rm -f "$top"/lurvo*.so
"$py" setup.py --quiet build_ext --build-lib "$(module_folder "$series")" \
    --build-temp "$top/build/temp-$series" "$@"
