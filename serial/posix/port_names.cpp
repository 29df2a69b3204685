// Port-name resolution and port diagnosis on POSIX.
#include "serial/posix/port_names.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tclink {
namespace {

// "NUL" must match exactly. It is checked before any other rule, so it never reaches the ports
// directory or the /dev/ fallback.
constexpr const char kNullName[] = "NUL";
constexpr const char kNullPath[] = "/dev/null";

// Copies the formatted path; ENAMETOOLONG when it does not fit.
int FormatPath(char *path, size_t size, const char *first, const char *second) {
    // snprintf returns the length the full text would need. A result equal to size means the
    // terminator was cut off; for example "/dev/ttyS12" (11 characters) in 10 bytes gives 11 >=
    // 10, so ENAMETOOLONG.
    const int length = std::snprintf(path, size, "%s%s", first, second);
    if (length < 0 || static_cast<size_t>(length) >= size) return ENAMETOOLONG;
    return 0;
}

// "COMn" with n a decimal number from 1 up, without sign or leading zero.
bool ParseComNumber(const char *name, unsigned long *number) {
    if (std::strncmp(name, "COM", 3) != 0) return false;
    const char *digits = name + 3;
    // A first digit of 1 to 9 turns away "COM", "COM0", "COM01" and "COM-1". These then fall
    // through to /dev/<name>.
    if (*digits < '1' || *digits > '9') return false;
    unsigned long value = 0;
    for (const char *c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
        // The cap keeps value far from unsigned overflow. "COM100001" is not a COM number and
        // resolves to /dev/COM100001.
        if (value > 100000) return false;
    }
    *number = value;
    return true;
}

// lstat counts a dangling symlink as an entry, so open reports the missing device. A path too long
// for the buffer counts as no entry, and resolution goes on to the later rules.
bool FindPortsEntry(const char *name, char *path, size_t size) {
    const char *dir = std::getenv(kPortsDirVariable);
    if (dir == nullptr || *dir == '\0') dir = kDefaultPortsDir;
    const int length = std::snprintf(path, size, "%s/%s", dir, name);
    if (length < 0 || static_cast<size_t>(length) >= size) return false;
    struct stat entry;
    return lstat(path, &entry) == 0;
}

// Maps an errno from open onto the problem a user can act on. Anything not listed becomes kOther,
// and the caller keeps the errno.
PortProblem ProblemOfOpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
            return PortProblem::kMissing;
        case EACCES:
        case EPERM:
        case EROFS:
            return PortProblem::kPermission;
        case EBUSY:
            return PortProblem::kBusy;
        case EISDIR:
            return PortProblem::kNotSerial;
        default:
            return PortProblem::kOther;
    }
}

}  // namespace

int ResolvePortName(const char *name, char *path, size_t size, PortNameKind *kind) {
    // "." and ".." would otherwise pass lstat as the ports directory itself or its parent.
    if (name == nullptr || *name == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        return ENOENT;
    }
    if (std::strcmp(name, kNullName) == 0) {
        *kind = PortNameKind::kNullDevice;
        return FormatPath(path, size, kNullPath, "");
    }
    if (std::strchr(name, '/') != nullptr) {
        *kind = PortNameKind::kPath;
        return FormatPath(path, size, name, "");
    }
    // Entries come before the COM rule, so an entry named COM1 takes precedence over /dev/ttyS0.
    if (FindPortsEntry(name, path, size)) {
        *kind = PortNameKind::kPortsEntry;
        return 0;
    }
    unsigned long number = 0;
    if (ParseComNumber(name, &number)) {
        *kind = PortNameKind::kComNumber;
        char index[16];
        // The number is 1-based: COM3 gives "2", so the path is /dev/ttyS2.
        std::snprintf(index, sizeof index, "%lu", number - 1);
        return FormatPath(path, size, "/dev/ttyS", index);
    }
    *kind = PortNameKind::kDevName;
    return FormatPath(path, size, "/dev/", name);
}

PortDiagnosis DiagnosePort(const char *name) {
    PortDiagnosis result{};
    result.problem = PortProblem::kNone;
    const int resolved = ResolvePortName(name, result.path, sizeof result.path, &result.kind);
    if (resolved != 0) {
        result.problem = PortProblem::kBadName;
        result.error = resolved;
        // After ENAMETOOLONG the buffer may hold a truncated path, so it is cleared.
        result.path[0] = '\0';
        return result;
    }
    // O_NONBLOCK keeps the open from waiting for carrier. O_NOCTTY keeps the device from becoming
    // the controlling terminal.
    const int fd = open(result.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        result.problem = ProblemOfOpenError(result.error);
        return result;
    }
    if (result.kind != PortNameKind::kNullDevice) {
        struct termios2 line;
        // An exclusive flock held by another open makes this fail with EWOULDBLOCK, which is
        // reported as busy. Closing the descriptor drops the lock again.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            result.error = errno == EWOULDBLOCK ? EBUSY : errno;
            result.problem = result.error == EBUSY ? PortProblem::kBusy : PortProblem::kOther;
        } else if (ioctl(fd, TCGETS2, &line) != 0) {
            result.error = errno;
            result.problem = PortProblem::kNotSerial;
        }
    }
    close(fd);
    return result;
}

const char *PortProblemText(PortProblem problem) {
    switch (problem) {
        case PortProblem::kNone:
            return "ready";
        case PortProblem::kBadName:
            return "not a valid port name";
        case PortProblem::kMissing:
            return "no such device";
        case PortProblem::kBusy:
            return "busy: held by another open";
        case PortProblem::kPermission:
            return "permission denied";
        case PortProblem::kNotSerial:
            return "not a serial device";
        case PortProblem::kOther:
            return "cannot be opened";
    }
    // Reached only for a value outside the enumerators.
    return "cannot be opened";
}

}  // namespace tclink
