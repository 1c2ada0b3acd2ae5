#!/usr/bin/env bash
# Fails when a tracked C++ file differs from .clang-format's style. Generated files
# (marked linguist-generated in .gitattributes) are left to their generators.
# Fix a tree with: bash scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run -Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
files=()
# check-attr -z answers "<path> NUL <attribute> NUL <value> NUL" for each path.
while IFS= read -r -d '' file && IFS= read -r -d '' _ && IFS= read -r -d '' generated; do
  [ "$generated" = "set" ] || files+=("$file")
done < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.c' | git check-attr -z --stdin linguist-generated)
clang-format --version
xargs -0 clang-format "${mode[@]}" < <(printf '%s\0' "${files[@]}")
echo "${#files[@]} C++ files in the tree's style"
