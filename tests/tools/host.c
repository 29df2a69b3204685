/* A small host built against an installed driver: it takes the log lines
 * through the host runtime and calls DrvMain for the driver information. */
#include <driver_records.h>
#include <hmirun.h>
#include <stdio.h>
#include <string.h>

static char g_lastLine[256];

static void KeepLine(void *context, int level, const char *line) {
    (void)context;
    (void)level;
    snprintf(g_lastLine, sizeof g_lastLine, "%s", line);
}

int main(void) {
    DriverInfo info;
    DriverRequest request;
    memset(&info, 0, sizeof info);
    memset(&request, 0, sizeof request);
    hmirun_set_sink(KeepLine, NULL);
    hmirun_set_level(HMIRUN_LEVEL_TRACE);
    request.operation = TCLINK_OP_GET_DRV_INFO;
    request.params = &info;
    if (DrvMain(&request) != TCLINK_STATUS_DONE) return 1;
    printf("model %s, work area %u, logged '%s'\n", info.model, (unsigned)info.stateSize,
           g_lastLine);
    return 0;
}
