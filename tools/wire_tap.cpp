// read() and write() of the tclink executable, in front of the C library's:
// the driver's calls pass through them, and while --trace is on they hand
// the bytes to the wire trace. Nothing else changes: same descriptor, same
// result, same errno.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include "wire_trace.h"

namespace {

using ReadFunction = ssize_t (*)(int, void *, size_t);
using WriteFunction = ssize_t (*)(int, const void *, size_t);

template <typename Function>
Function Next(const char *name) {
    void *symbol = ::dlsym(RTLD_NEXT, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof symbol, "function and object pointers differ");
    __builtin_memcpy(&function, &symbol, sizeof function);
    return function;
}

}  // namespace

extern "C" {

int tclink_wire_tap_present = 1;

ssize_t read(int fd, void *buffer, size_t count) {
    static const ReadFunction next = Next<ReadFunction>("read");
    const ssize_t got = next(fd, buffer, count);
    const tclink::tool::WireTapFunction tap = tclink::tool::g_wireTap;
    if (got > 0 && tap != nullptr) {
        const int saved = errno;
        tap(fd, tclink::tool::WireDirection::kReceived, buffer, static_cast<size_t>(got));
        errno = saved;
    }
    return got;
}

ssize_t write(int fd, const void *bytes, size_t count) {
    static const WriteFunction next = Next<WriteFunction>("write");
    const tclink::tool::WireRefuseFunction refuse = tclink::tool::g_wireRefuse;
    if (refuse != nullptr && refuse(fd)) {
        errno = EIO;
        return -1;
    }
    const ssize_t done = next(fd, bytes, count);
    const tclink::tool::WireTapFunction tap = tclink::tool::g_wireTap;
    if (done > 0 && tap != nullptr) {
        const int saved = errno;
        tap(fd, tclink::tool::WireDirection::kSent, bytes, static_cast<size_t>(done));
        errno = saved;
    }
    return done;
}

}  // extern "C"
