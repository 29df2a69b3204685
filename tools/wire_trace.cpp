// Frames of the traced device, assembled from the bytes the driver moves.
#include "wire_trace.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "driver_host.h"
#include "poller.h"
#include "serial/posix/port_names.h"
#include "simulator.h"

namespace tclink::tool {

// The executable's read() and write() load these on every call; null means no trace or no refusal.
// StartWireTrace installs Tap here and StopWireTrace clears it.
std::atomic<WireTapFunction> g_wireTap{nullptr};
std::atomic<WireRefuseFunction> g_wireRefuse{nullptr};
// Set by the executable's tap when it is linked in.
extern "C" __attribute__((weak)) int tclink_wire_tap_present;

namespace {

using WallClock = std::chrono::system_clock;

// One traced device at a time. The mutex guards the two buffers, which Tap, StopWireTrace and
// WireTraceNote all touch.
struct Trace {
    std::mutex mutex;
    dev_t device = 0;
    std::string sending;    // a request not yet ended by its CR
    std::string receiving;  // a reply not yet ended by its CR
    // Time of the first byte of the pending reply, so a reply flushed later without a CR is
    // stamped with when it began.
    WallClock::time_point receivingSince{};
};

Trace g_trace;
std::atomic<dev_t> g_refusedDevice{0};

// Only character devices count. Their st_rdev identifies the device however the driver names or
// opens it.
bool DeviceOf(const std::string &port, dev_t *device) {
    char path[kPortPathSize];
    PortNameKind kind{};
    struct stat info {};
    if (ResolvePortName(port.c_str(), path, sizeof path, &kind) != 0 || ::stat(path, &info) != 0 ||
        !S_ISCHR(info.st_mode)) {
        return false;
    }
    *device = info.st_rdev;
    return true;
}

// Matching by device number rather than by path refuses every descriptor open on that device.
bool Refuses(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) &&
           info.st_rdev == g_refusedDevice.load();
}

bool IsTraced(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == g_trace.device;
}

// A trailing "<CR>" is dropped from the printable text, since a frame shown as complete is the one
// a CR ended.
std::string Shown(const std::string &bytes) {
    std::string text = sim::Printable(bytes);
    const std::string cr = "<CR>";
    if (text.size() >= cr.size() && text.compare(text.size() - cr.size(), cr.size(), cr) == 0) {
        text.resize(text.size() - cr.size());
    }
    return text;
}

void Emit(const std::string &line) { DriverLog::Instance().Show(line); }

// Bytes received that no CR ended: cut by the time-out, or flushed before
// the next request.
void EmitPartialReply(const char *why) {
    // Callers hold g_trace.mutex.
    if (g_trace.receiving.empty()) return;
    Emit(fmt::format("{} <- {}   ({})", LocalTimeOfDay(g_trace.receivingSince),
                     Shown(g_trace.receiving), why));
    g_trace.receiving.clear();
}

// Bytes gather until a CR, then show as one frame. A write first flushes any partial reply: after
// "AB" arrives with no CR, writing "X\r" shows "<- AB (no CR: incomplete or stale)" and then "->
// X".
void Tap(int fd, WireDirection direction, const void *bytes, size_t count) {
    if (count == 0 || !IsTraced(fd)) return;
    std::lock_guard<std::mutex> lock(g_trace.mutex);
    const char *data = static_cast<const char *>(bytes);
    const auto now = WallClock::now();
    if (direction == WireDirection::kSent) {
        EmitPartialReply("no CR: incomplete or stale");
        for (size_t i = 0; i < count; ++i) {
            g_trace.sending += data[i];
            if (data[i] == '\r') {
                Emit(fmt::format("{} -> {}", LocalTimeOfDay(now), Shown(g_trace.sending)));
                g_trace.sending.clear();
            }
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        // Stamped only on a reply's first byte, not on later reads.
        if (g_trace.receiving.empty()) g_trace.receivingSince = now;
        g_trace.receiving += data[i];
        if (data[i] == '\r') {
            Emit(fmt::format("{} <- {}", LocalTimeOfDay(now), Shown(g_trace.receiving)));
            g_trace.receiving.clear();
        }
    }
}

bool Contains(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

bool WireRefuse(const std::string &port) {
    dev_t device = 0;
    // The weak symbol's address is null when the executable's tap is not linked, and then nothing
    // can intercept writes.
    if (&tclink_wire_tap_present == nullptr || !DeviceOf(port, &device)) return false;
    // The device is stored before the function, so a write that sees Refuses compares against the
    // new device.
    g_refusedDevice = device;
    g_wireRefuse = Refuses;
    return true;
}

void WireAllow() { g_wireRefuse = nullptr; }

bool StartWireTrace(const std::string &port) {
    dev_t device = 0;
    if (&tclink_wire_tap_present == nullptr || !DeviceOf(port, &device)) return false;
    std::lock_guard<std::mutex> lock(g_trace.mutex);
    // Leftovers from an earlier trace are cleared before Tap is installed under the same lock.
    g_trace.device = device;
    g_trace.sending.clear();
    g_trace.receiving.clear();
    g_wireTap = Tap;
    return true;
}

void StopWireTrace() {
    std::lock_guard<std::mutex> lock(g_trace.mutex);
    // Pending reply bytes are shown before the tap is detached; otherwise they would be lost.
    EmitPartialReply("no CR");
    g_wireTap = nullptr;
}

bool WireTraceOn() { return g_wireTap != nullptr; }

// Only driver lines containing one of the listed phrases are shown. For a time-out or retry, any
// unfinished reply goes first, stamped with its first byte's time.
bool WireTraceNote(const std::string &line, std::string *shown) {
    if (g_wireTap == nullptr) return false;
    // The attempts a scan gives up on are no news.
    if (g_wireRefuse.load() != nullptr) return false;
    const bool about = Contains(line, "retry") || Contains(line, "Nothing replied") ||
                       Contains(line, "Unable to send") || Contains(line, "Undefined error") ||
                       Contains(line, "Illegal PLC") || Contains(line, "IFG failed") ||
                       Contains(line, "ResetPLC()");
    if (!about) return false;
    {
        // Partial bytes of a reply the driver gave up on come first.
        std::lock_guard<std::mutex> lock(g_trace.mutex);
        if (Contains(line, "Nothing replied") || Contains(line, "retry")) {
            if (!g_trace.receiving.empty()) {
                *shown =
                    fmt::format("{} <- {}   (no CR before the time-out)\n",
                                LocalTimeOfDay(g_trace.receivingSince), Shown(g_trace.receiving));
                g_trace.receiving.clear();
            }
        }
    }
    *shown += fmt::format("{}    ! {}", LocalTimeOfDay(WallClock::now()), Reason(line));
    return true;
}

}  // namespace tclink::tool
