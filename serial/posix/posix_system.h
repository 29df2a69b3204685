// The system calls under the POSIX serial platform, as one replaceable
// table: tests put a simulated UART or a failing call behind the platform to
// check the exact requests it makes of a device no test machine has.
#ifndef TCLINK_SERIAL_POSIX_POSIX_SYSTEM_H
#define TCLINK_SERIAL_POSIX_POSIX_SYSTEM_H

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace tclink {

struct PosixSystem {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *argument);
    int (*flock)(int fd, int operation);
    int (*fstat)(int fd, struct stat *status);
    ssize_t (*read)(int fd, void *buffer, size_t count);
    ssize_t (*write)(int fd, const void *bytes, size_t count);
    int (*poll)(struct pollfd *fds, nfds_t count, int timeoutMs);
    // prctl with one argument (the timer slack of the calling thread).
    int (*prctl)(int option, unsigned long argument);
    // The monotonic clock and the sleep on it.
    int (*clockGetTime)(clockid_t clock, struct timespec *now);
    int (*nanosleep)(const struct timespec *duration, struct timespec *left);
};

const PosixSystem &RealPosixSystem();
const PosixSystem &CurrentPosixSystem();
// nullptr puts the real calls back.
void InstallPosixSystem(const PosixSystem *system);

}  // namespace tclink

#endif  // TCLINK_SERIAL_POSIX_POSIX_SYSTEM_H
