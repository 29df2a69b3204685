/* Loads the driver like an HMI runtime with its own libhmirun.so, asks for
 * the driver information, and checks that the driver's line reached this
 * runtime's sink. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "driver_records.h"

/* From the host's own runtime library. */
int hmirun_level(void);

int main(int argc, char **argv) {
    typedef int32_t (*DrvMainFn)(DriverRequest *);
    void *library;
    DrvMainFn drvMain;
    DriverInfo info;
    DriverRequest request;
    char line[256] = "";
    FILE *log;
    int status;

    if (argc != 3 || hmirun_level() != 64) return 2;
    setenv("ALT_HMIRUN_LOG", argv[2], 1);
    library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    /* POSIX guarantees that a function's address survives this copy. */
    {
        void *symbol = dlsym(library, "DrvMain");
        memcpy(&drvMain, &symbol, sizeof drvMain);
    }
    if (drvMain == NULL) return 1;

    memset(&request, 0, sizeof request);
    request.operation = TCLINK_OP_GET_DRV_INFO;
    request.params = &info;
    status = drvMain(&request);

    log = fopen(argv[2], "r");
    if (log == NULL || fgets(line, sizeof line, log) == NULL) {
        fprintf(stderr, "the host's own runtime received no line\n");
        return 1;
    }
    fclose(log);
    if (status != 0 || strcmp(line, "8 TCLINK> GetDrvInfo() exited\n") != 0) {
        fprintf(stderr, "unexpected: status %d, line '%s'\n", status, line);
        return 1;
    }
    printf("the driver logged through the host's own runtime: %s", line);
    return 0;
}
