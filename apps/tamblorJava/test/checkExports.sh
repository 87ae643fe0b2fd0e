#!/bin/sh
# The library's dynamic function symbols are exactly the entry points
# that javac -h declares for RuxJNI.
#   checkExports.sh LIBRARY HEADER
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/tamblorJavaExports.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
nm -D --defined-only "$1" | awk '{print $NF}' | sort > "$dir/exported"
sed -n 's/^JNIEXPORT .* JNICALL \(Java_[A-Za-z0-9_]*\)$/\1/p; s/^  *\(Java_com_pelqar_rux_RuxJNI_[A-Za-z0-9_]*\)$/\1/p' "$2" \
  | sort -u > "$dir/declared"
count=$(wc -l < "$dir/declared")
if [ "$count" -ne 1158 ]; then
  echo "the header declares $count entry points, not 1158"
  exit 1
fi
if ! diff -u "$dir/declared" "$dir/exported"; then
  echo "exports differ from the declared entry points"
  exit 1
fi
for name in Java_com_pelqar_rux_RuxJNI_Rux_1GetPropertyInteger \
            Java_com_pelqar_rux_RuxJNI__1RUX_1HANDLETYPE_1VM_1get; do
  grep -qx "$name" "$dir/exported" || { echo "missing $name"; exit 1; }
done
echo "exports: $count entry points, nothing else"
