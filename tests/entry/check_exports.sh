#!/bin/sh
# Checks what the driver library shows the dynamic linker: DrvMain as its
# only export, err imported under the host runtime's version node, the C
# library and the host runtime as its only dependencies (no C++ run-time a
# host would have to carry), and no allocation or exception machinery of its
# own.
set -eu
lib=$1
fail() { echo "driver_exports: $*" >&2; exit 1; }

exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' || true)
[ "$exports" = "DrvMain" ] || fail "exports are not DrvMain alone: $exports"

objdump -T "$lib" | grep -E '\(HMIRUN\)[[:space:]]+err$' >/dev/null \
    || fail "err is not imported as err@HMIRUN"

# A sanitizer build adds its own run-times; they are not the driver's.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -vE '^lib(a|ub|t|l)san\.so' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libhmirun.so " ] || fail "the driver needs more than libc.so.6 and libhmirun.so: $needed"

imports=$(nm -D --undefined-only "$lib" | awk '{print $2}')
for forbidden in malloc calloc realloc free _Znwm _Znam _Znwj _Znaj __cxa_throw __cxa_allocate_exception; do
    if echo "$imports" | grep -E "^${forbidden}(@|$)" >/dev/null; then
        fail "the driver imports $forbidden"
    fi
done
echo "driver_exports: DrvMain alone, err@HMIRUN, needs $needed, no allocation of its own"
