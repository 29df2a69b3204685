/*
 * HMIRUN: the reference host runtime library.
 *
 * It provides the log service `err` that the TCLINK32 driver imports, and a
 * small interface through which a host decides where the lines go.
 *
 * Default sink: standard error, or the file named by HMIRUN_LOG (appended).
 * Default level: HMIRUN_LEVEL, else 32. A line is kept when its level is
 * the configured level or lower (64 trace, 32 warnings, 8 information).
 *
 * This header declares `err`; do not include <err.h> in the same unit.
 */
#ifndef HMIRUN_H
#define HMIRUN_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define HMIRUN_API
#else
#define HMIRUN_API __attribute__((visibility("default")))
#endif

enum { HMIRUN_LEVEL_INFO = 8, HMIRUN_LEVEL_WARNING = 32, HMIRUN_LEVEL_TRACE = 64 };

/* Receives one whole line, without a line feed. */
typedef void (*HmiLogSink)(void *context, int level, const char *line);

/* Formats one line and hands it to the sink; the result is the line's
 * length, or -1 when the line was filtered out. */
HMIRUN_API int err(int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Installs a sink of the host's own; NULL restores the default sink. */
HMIRUN_API void hmirun_set_sink(HmiLogSink sink, void *context);

/* Sets the highest level that is kept. */
HMIRUN_API void hmirun_set_level(int level);

/* The highest level that is kept. */
HMIRUN_API int hmirun_level(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HMIRUN_H */
