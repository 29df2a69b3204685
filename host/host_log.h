// The host's log service, as the driver sees it.
//
// The host runtime library exports `err` under its version node HMIRUN; the
// driver links against that library so the import is bound to err@HMIRUN and
// never to the C library's err(3), which would print and end the process.
// Never include <err.h> in driver code.
#ifndef TCLINK_HOST_LOG_H
#define TCLINK_HOST_LOG_H

extern "C" int err(int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Bind every reference to the host runtime's version node, whatever order
// the libraries are linked or loaded in.
#if defined(__ELF__)
__asm__(".symver err, err@HMIRUN");
#endif

namespace tclink {

// Log levels the driver uses.
constexpr int kLogTrace = 64;
constexpr int kLogWarning = 32;
constexpr int kLogInfo = 8;

}  // namespace tclink

#endif  // TCLINK_HOST_LOG_H
