#!/usr/bin/env bash
# The folders kept in the project's format (.clang-format) stay in it. A folder joins the
# list once it has been formatted as a whole.
set -euo pipefail
cd "$(dirname "$0")/.."
folders=(src/gui/config src/gui/config_model src/gui/listening src/gui/map src/gui/modes src/gui/modes_model src/gui/planner src/gui/selftest src/gui/shell src/gui/stats src/gui/support src/gui/telemetry)
files=$(find "${folders[@]}" \( -name '*.cpp' -o -name '*.hpp' \) | sort)
if ! clang-format-14 --dry-run --Werror $files 2>/tmp/check-format.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/check-format.$$ | cut -d: -f1,2 | sort -u | head -20
  rm -f /tmp/check-format.$$
  echo "These lines are not in the project's format: run clang-format-14 -i on the files above" >&2
  exit 1
fi
rm -f /tmp/check-format.$$
echo "Formatted folders are in the project's format."
