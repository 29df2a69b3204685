#!/bin/sh
# Checks what the driver library shows the dynamic linker: DrvMain as its
# only export, err imported under the host runtime's version node, and no
# allocation or exception machinery of its own.
set -eu
lib=$1
fail() { echo "driver_exports: $*" >&2; exit 1; }

exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' || true)
[ "$exports" = "DrvMain" ] || fail "exports are not DrvMain alone: $exports"

objdump -T "$lib" | grep -E '\(HMIRUN\)[[:space:]]+err$' >/dev/null \
    || fail "err is not imported as err@HMIRUN"

imports=$(nm -D --undefined-only "$lib" | awk '{print $2}')
for forbidden in malloc calloc realloc free _Znwm _Znam _Znwj _Znaj __cxa_throw __cxa_allocate_exception; do
    if echo "$imports" | grep -E "^${forbidden}(@|$)" >/dev/null; then
        fail "the driver imports $forbidden"
    fi
done
echo "driver_exports: DrvMain alone, err@HMIRUN, no allocation of its own"
