// A private directory of short port names for the driver.
#include "port_alias.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver_records.h"
#include "exit_status.h"
#include "serial/posix/port_names.h"

namespace tclink::tool {
namespace {

// Gives the driver a name it can hold for a port whose name is too long. The port is resolved to
// its device path, and a link named "port" to that path is made in a private directory created
// with mkdtemp. The directory is exported in kPortsDirVariable, so the driver finds "port" as an
// entry of that map. The directory and link paths sit in fixed global buffers, so the exit handler
// and the end-signal handler can remove them with only unlink and rmdir. One directory serves the
// process, and each new long name replaces its one link.
constexpr size_t kPortNameMax = TCLINK_PORT_NAME_SIZE - 1;
constexpr char kLinkName[] = "port";

// Fixed buffers: the signal handler removes the link and the directory with
// nothing but unlink and rmdir.
char g_directory[kPortPathSize];
// Room for the directory path, a '/', "port" and its terminator: sizeof kLinkName is 5 and already
// counts the terminator, and the extra 1 is the slash.
char g_link[kPortPathSize + sizeof kLinkName + 1];
// Empty while no link exists; DriverPortName compares against it to reuse the current link.
std::string g_aliased;  // the port name the link stands for

// An empty buffer means nothing was made yet. The link goes first because rmdir fails on a
// directory that is not empty.
void RemoveAlias() {
    if (g_link[0] != '\0') ::unlink(g_link);
    if (g_directory[0] != '\0') ::rmdir(g_directory);
}

// After cleanup, the default action is restored and the signal raised again, so the process still
// ends by that signal.
void OnEndSignal(int number) {
    RemoveAlias();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

// Runs its body once per process. Only signals still at their default action get OnEndSignal.
void InstallCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(RemoveAlias);
    for (int number : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
        struct sigaction current {};
        // A handler of the program's own (the poll's stop) stays; the
        // program then ends normally and the exit handler cleans up.
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction action {};
            action.sa_handler = OnEndSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(number, &action, nullptr);
        }
    }
}

// XDG_RUNTIME_DIR is used only if it is absolute, an existing directory and writable. Otherwise
// TMPDIR is used if absolute, else /tmp.
std::string RuntimeDirectory() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && *runtime == '/' && ::stat(runtime, &info) == 0 &&
        S_ISDIR(info.st_mode) && ::access(runtime, W_OK) == 0) {
        return runtime;
    }
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

}  // namespace

std::string DriverPortName(const std::string &port) {
    if (port.size() <= kPortNameMax) return port;
    // Asking again for the port the link already points to returns the short name without remaking
    // anything.
    if (!g_aliased.empty() && port == g_aliased) return kLinkName;
    char path[kPortPathSize];
    PortNameKind kind{};
    if (ResolvePortName(port.c_str(), path, sizeof path, &kind) != 0) {
        throw Failure(kExitUsage, fmt::format("the port name '{}' names no device path", port));
    }
    InstallCleanup();
    if (g_directory[0] == '\0') {
        std::string pattern = RuntimeDirectory() + "/tclink-ports.XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so the pattern must fit g_directory with its
        // terminator.
        if (pattern.size() >= sizeof g_directory || ::mkdtemp(pattern.data()) == nullptr) {
            throw Failure(kExitLine,
                          fmt::format("cannot make a private directory for the port name in {}: {}",
                                      RuntimeDirectory(), std::strerror(errno)));
        }
        std::snprintf(g_directory, sizeof g_directory, "%s", pattern.c_str());
        std::snprintf(g_link, sizeof g_link, "%s/%s", g_directory, kLinkName);
    }
    ::unlink(g_link);
    if (::symlink(path, g_link) != 0) {
        throw Failure(kExitLine, fmt::format("cannot make the link {} to {}: {}", g_link, path,
                                             std::strerror(errno)));
    }
    ::setenv(kPortsDirVariable, g_directory, 1);
    g_aliased = port;
    return kLinkName;
}

std::string PortAliasDirectory() { return g_directory; }

}  // namespace tclink::tool
