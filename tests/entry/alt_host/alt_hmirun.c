/* A host runtime of another host: same soname and version node as the
 * reference, its own sink (a file named by the host). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static FILE *sink;

static void open_sink(void) {
    const char *path = getenv("ALT_HMIRUN_LOG");
    if (sink == NULL && path != NULL) sink = fopen(path, "w");
}

int err(int level, const char *format, ...) {
    va_list args;
    int n;
    open_sink();
    if (sink == NULL) return -1;
    fprintf(sink, "%d ", level);
    va_start(args, format);
    n = vfprintf(sink, format, args);
    va_end(args);
    fputc('\n', sink);
    fflush(sink);
    return n;
}

void hmirun_set_sink(void *sinkFunction, void *context) {
    (void)sinkFunction;
    (void)context;
}
void hmirun_set_level(int level) { (void)level; }
int hmirun_level(void) { return 64; }
