// The real system calls behind PosixSystem.
#include "serial/posix/posix_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>

namespace tclink {
namespace {

// Each wrapper forwards its arguments unchanged to the global call of the same name and returns
// its result, so errno is left as that call set it; each one gives its call a plain function with
// exactly the signature of the matching PosixSystem field.
int SysOpen(const char *path, int flags) { return ::open(path, flags); }
int SysClose(int fd) { return ::close(fd); }
int SysIoctl(int fd, unsigned long request, void *argument) {
    return ::ioctl(fd, request, argument);
}
int SysFlock(int fd, int operation) { return ::flock(fd, operation); }
int SysFstat(int fd, struct stat *status) { return ::fstat(fd, status); }
ssize_t SysRead(int fd, void *buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t SysWrite(int fd, const void *bytes, size_t count) { return ::write(fd, bytes, count); }
int SysPoll(struct pollfd *fds, nfds_t count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
}
// prctl takes a variable list of arguments; the table's field passes one and this wrapper fills
// the remaining three with zero.
int SysPrctl(int option, unsigned long argument) { return ::prctl(option, argument, 0, 0, 0); }
int SysClockGetTime(clockid_t clock, struct timespec *now) { return ::clock_gettime(clock, now); }
int SysNanosleep(const struct timespec *duration, struct timespec *left) {
    return ::nanosleep(duration, left);
}

// Aggregate initialisation is positional, so this order must follow the field order of
// PosixSystem; two swapped entries of the same signature would still compile and call the wrong
// function.
constexpr PosixSystem kRealSystem = {SysOpen,  SysClose,        SysIoctl,    SysFlock,
                                     SysFstat, SysRead,         SysWrite,    SysPoll,
                                     SysPrctl, SysClockGetTime, SysNanosleep};

// Only the pointer is kept, so an installed table must outlive every call made through it.
std::atomic<const PosixSystem *> g_system{&kRealSystem};

}  // namespace

const PosixSystem &RealPosixSystem() { return kRealSystem; }

// The acquire load pairs with the release store in InstallPosixSystem, so a thread that sees a new
// pointer also sees the table filled in before it was installed.
const PosixSystem &CurrentPosixSystem() { return *g_system.load(std::memory_order_acquire); }

void InstallPosixSystem(const PosixSystem *system) {
    g_system.store(system != nullptr ? system : &kRealSystem, std::memory_order_release);
}

}  // namespace tclink
