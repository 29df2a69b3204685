/* Loads libtclink32.so with dlopen, as an HMI runtime does, and shows the
 * driver information. The banner is code page 437; it is shown as UTF-8. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "driver_records.h"
#include "hmirun.h"

/* Loads the driver library named by the first argument, or TCLINK32_LIBRARY, and finds its DrvMain
   entry. It calls DrvMain once with a zeroed GetDrvInfo request whose params point to a zeroed
   DriverInfo, then prints the banner and the reported fields. Cp437BoxToUtf8 maps a few
   box-drawing bytes of the banner to UTF-8 strings and returns NULL for all others, which main
   prints unchanged. */
static const char *Cp437BoxToUtf8(unsigned char c) {
    switch (c) {
    case 0xC9: return "\u2554";
    case 0xBB: return "\u2557";
    case 0xC8: return "\u255A";
    case 0xBC: return "\u255D";
    case 0xCD: return "\u2550";
    case 0xBA: return "\u2551";
    default: return NULL;
    }
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : TCLINK32_LIBRARY;
    void *library;
    void *symbol;
    int32_t (*drvMain)(DriverRequest *);
    DriverInfo info;
    DriverRequest request;
    const unsigned char *p;

    hmirun_set_level(HMIRUN_LEVEL_TRACE);
    library = dlopen(path, RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "tclink-probe: cannot load the driver: %s\n", dlerror());
        return 1;
    }
    symbol = dlsym(library, "DrvMain");
    if (symbol == NULL) {
        fprintf(stderr, "tclink-probe: the library exports no DrvMain\n");
        return 1;
    }
    /* Copying the bytes avoids casting an object pointer straight to a function pointer, which ISO
       C leaves undefined. */
    memcpy(&drvMain, &symbol, sizeof drvMain);

    memset(&request, 0, sizeof request);
    memset(&info, 0, sizeof info);
    request.operation = TCLINK_OP_GET_DRV_INFO;
    request.params = &info;
    if (drvMain(&request) != 0) {
        fprintf(stderr, "tclink-probe: GetDrvInfo failed\n");
        return 1;
    }
    for (p = (const unsigned char *)info.banner; *p != '\0'; ++p) {
        const char *box = Cp437BoxToUtf8(*p);
        /* Backspace bytes in the banner are dropped. */
        if (*p == '\b') continue;
        if (box != NULL) fputs(box, stdout); else putchar(*p);
    }
    printf("\nmodel:           %s\n", info.model);
    /* The series string is stored right after the model's terminator in the same buffer. */
    printf("series:          %s\n", info.model + strlen(info.model) + 1);
    printf("work area:       %u bytes\n", (unsigned)info.stateSize);
    /* The literal 0 after the value multiplies it by ten for display: 30 prints as "300 ms". */
    printf("reply time-out:  %u0 ms\n", (unsigned)info.timeout);
    printf("line defaults:   %u baud, %u data bits, parity code %u, stop-bits code %u\n",
           (unsigned)info.baud, (unsigned)info.dataBits, (unsigned)info.parity,
           (unsigned)info.stopBits);
    return 0;
}
