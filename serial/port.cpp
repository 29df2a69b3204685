// The port layer over the platform table, and the table of open ports.
#include "serial/port.h"

#include <cstring>
#include "serial/mutex.h"

#include "serial/platform.h"

namespace tclink {
namespace {

constexpr char kNullPortName[] = "NUL";

// Handles carry the slot (low byte, 1-based, so never 0) and the slot's
// generation (upper 24 bits), which changes at every close.
constexpr uint32_t kSlotBits = 8;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = 0x00FFFFFFu;
static_assert(kMaxOpenPorts <= static_cast<int>(kSlotMask), "slot must fit the handle");

// Writes wait for the line at most twice their line time and this much more.
constexpr uint32_t kWriteSlackMs = 1000;
// Rate assumed for time estimates when the port was given none ("NUL").
constexpr uint32_t kFallbackBaud = 9600;

enum class SlotState : uint8_t { kFree, kBusy, kOpen };

// What the layer keeps per open port.
struct PortRecord {
    SlotState state;
    uint32_t generation;
    const void *owner;
    PlatformPort port;
    bool configured;        // false for "NUL": no time-outs of its own
    int64_t readTimeoutMs;  // as set, 0 included
    LineConfig line;
};

Mutex g_portsMutex;
PortRecord g_ports[kMaxOpenPorts];

uint32_t EncodeHandle(int slot, uint32_t generation) {
    return (generation << kSlotBits) | static_cast<uint32_t>(slot + 1);
}

// Marks a free slot busy for an open in progress; -1 when all are taken.
int ReserveSlot() {
    MutexLock lock(g_portsMutex);
    for (int slot = 0; slot < kMaxOpenPorts; ++slot) {
        if (g_ports[slot].state == SlotState::kFree) {
            g_ports[slot].state = SlotState::kBusy;
            return slot;
        }
    }
    return -1;
}

void ReleaseSlot(int slot) {
    MutexLock lock(g_portsMutex);
    g_ports[slot].state = SlotState::kFree;
    g_ports[slot].generation = (g_ports[slot].generation + 1) & kGenerationMask;
}

uint32_t PublishSlot(int slot) {
    MutexLock lock(g_portsMutex);
    g_ports[slot].state = SlotState::kOpen;
    return EncodeHandle(slot, g_ports[slot].generation);
}

int SlotOf(uint32_t handle) {
    const uint32_t slot = handle & kSlotMask;
    if (slot == 0 || slot > static_cast<uint32_t>(kMaxOpenPorts)) return -1;
    return static_cast<int>(slot) - 1;
}

bool IsOpenLocked(int slot, uint32_t handle) {
    return g_ports[slot].state == SlotState::kOpen &&
           g_ports[slot].generation == (handle >> kSlotBits);
}

// The record of an open handle, or nullptr. A handle belongs to one
// instance, whose requests come one at a time, so the record is used
// without the lock once found.
PortRecord *Find(uint32_t handle) {
    const int slot = SlotOf(handle);
    if (slot < 0) return nullptr;
    MutexLock lock(g_portsMutex);
    return IsOpenLocked(slot, handle) ? &g_ports[slot] : nullptr;
}

// Takes an open handle out of use for its close; -1 when it is not open.
int TakeForClose(uint32_t handle) {
    const int slot = SlotOf(handle);
    if (slot < 0) return -1;
    MutexLock lock(g_portsMutex);
    if (!IsOpenLocked(slot, handle)) return -1;
    g_ports[slot].state = SlotState::kBusy;
    return slot;
}

DtrControl DtrOf(uint16_t lineControl) {
    if ((lineControl & 0x0101) != 0) return DtrControl::kEnable;
    if ((lineControl & 0x8000) != 0) return DtrControl::kHandshake;
    return DtrControl::kDisable;
}

RtsControl RtsOf(uint16_t lineControl) {
    if ((lineControl & 0x0202) != 0) return RtsControl::kEnable;
    if ((lineControl & 0x1000) != 0) return RtsControl::kHandshake;
    if ((lineControl & 0x2000) != 0) return RtsControl::kToggle;
    return RtsControl::kDisable;
}

uint32_t BitsPerCharacter(const LineConfig &line) {
    const uint32_t parity = line.parity == kParityNone ? 0 : 1;
    const uint32_t stop = line.stopBits == kStopOne ? 1 : 2;
    return 1 + line.dataBits + parity + stop;
}

uint32_t LineTimeMs(const PortRecord &record, uint32_t bytes) {
    const uint64_t baud = record.line.baud != 0 ? record.line.baud : kFallbackBaud;
    const uint64_t bits = static_cast<uint64_t>(bytes) * BitsPerCharacter(record.line);
    const uint64_t ms = (bits * 1000 + baud - 1) / baud;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

uint32_t ReadTimeoutMs(const PortRecord &record) {
    const int64_t ms = record.readTimeoutMs == 0 ? kZeroTimeoutReadMs : record.readTimeoutMs;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

int32_t FailOpen(int slot, PlatformPort *port, int32_t result) {
    CurrentPlatform().close(port);
    ReleaseSlot(slot);
    return result;
}

}  // namespace

uint32_t OpenComPort(const PortSettings &settings, const void *owner) {
    if (std::memchr(settings.name, '\0', sizeof settings.name) == nullptr) return 0;
    uint32_t handle = 0;
    const int32_t result =
        ComOpen(settings.name, settings.baud, static_cast<uint8_t>(settings.dataBits),
                static_cast<uint8_t>(settings.stopBits), static_cast<uint8_t>(settings.parity),
                settings.lineControl, owner, &handle);
    return result == kComDone ? handle : 0;
}

int32_t ComOpen(const char *name, uint16_t baud, uint8_t dataBits, uint8_t stopBits, uint8_t parity,
                uint16_t lineControl, const void *owner, uint32_t *handle) {
    if (handle != nullptr) *handle = 0;
    if (name == nullptr) return kComOpenFailed;
    const int slot = ReserveSlot();
    if (slot < 0) return kComOpenFailed;

    const PlatformOps &platform = CurrentPlatform();
    PortRecord &record = g_ports[slot];
    record.owner = owner;
    record.port = PlatformPort{-1, 0};
    record.readTimeoutMs = kOpenReadTimeoutMs;
    record.line =
        LineConfig{baud, dataBits, parity, stopBits, DtrOf(lineControl), RtsOf(lineControl)};
    record.configured = std::strcmp(name, kNullPortName) != 0;

    if (platform.open(name, &record.port) != 0) {
        ReleaseSlot(slot);
        return kComOpenFailed;
    }
    if (record.configured) {
        if (platform.readLineState(record.port) != 0) {
            return FailOpen(slot, &record.port, kComStateUnreadable);
        }
        // The read time-out lives in the record (1000 ms until the caller
        // sets its own): reads wait through poll against it.
        if (platform.applyLineState(&record.port, record.line) != 0) {
            return FailOpen(slot, &record.port, kComStateRefused);
        }
        // No queue sizes to ask for: the kernel's tty buffers serve.
    }
    const uint32_t opened = PublishSlot(slot);
    if (handle != nullptr) *handle = opened;
    return kComDone;
}

int32_t ComClose(uint32_t handle) {
    const int slot = TakeForClose(handle);
    if (slot < 0) return kComIoFailed;
    const int closed = CurrentPlatform().close(&g_ports[slot].port);
    ReleaseSlot(slot);
    return closed == 0 ? kComDone : kComIoFailed;
}

int32_t ComSetReadTimeout(uint32_t handle, int32_t units) {
    PortRecord *record = Find(handle);
    if (record == nullptr || !record->configured || units < 0) return 0;
    const int64_t previous = record->readTimeoutMs;
    record->readTimeoutMs = static_cast<int64_t>(units) * 10;
    return static_cast<int32_t>(previous / 10);
}

int32_t ComFlushInput(uint32_t handle) {
    PortRecord *record = Find(handle);
    if (record == nullptr) return 1;
    const PlatformOps &platform = CurrentPlatform();
    uint32_t waiting = 0;
    uint32_t queued = 0;
    bool lastFailed = platform.queues(record->port, &waiting, &queued) != 0;
    if (!lastFailed && waiting == 0) return 0;
    // Read until a read comes back short; each waits at most 50 ms. The
    // flush passes its own time-out to the reads, so the port's stays as set.
    // A peer that never stops sending would keep every read full: past its
    // deadline the flush ends as after a short read, and whatever keeps
    // arriving is left to the reply check.
    char discard[kFlushChunk];
    uint32_t got = 0;
    const int64_t deadline = platform.nowMs() + kFlushDeadlineMs;
    do {
        lastFailed =
            platform.read(record->port, discard, sizeof discard, kFlushReadTimeoutMs, &got) != 0;
    } while (!lastFailed && got == sizeof discard && platform.nowMs() < deadline);
    return lastFailed ? 1 : 0;
}

int32_t ComWrite(uint32_t handle, const char *bytes, int32_t count, int32_t *written) {
    PortRecord *record = Find(handle);
    if (record == nullptr || count < 0 || (bytes == nullptr && count > 0)) return kComIoFailed;
    const uint32_t size = static_cast<uint32_t>(count);
    const uint32_t timeoutMs = 2 * LineTimeMs(*record, size) + kWriteSlackMs;
    uint32_t done = 0;
    if (CurrentPlatform().write(record->port, bytes, size, timeoutMs, &done) != 0) {
        return kComIoFailed;
    }
    if (written != nullptr) *written = static_cast<int32_t>(done);
    return done == size ? kComDone : kComShortWrite;
}

int32_t ComRead(uint32_t handle, char *buffer, int32_t count, int32_t *total) {
    if (total != nullptr) *total = 0;
    PortRecord *record = Find(handle);
    if (record == nullptr || count < 0 || (buffer == nullptr && count > 0)) return kComIoFailed;
    const uint32_t size = static_cast<uint32_t>(count);
    uint32_t sum = 0;
    while (sum < size) {
        uint32_t got = 0;
        if (CurrentPlatform().read(record->port, buffer + sum, size - sum, ReadTimeoutMs(*record),
                                   &got) != 0 ||
            got == 0) {
            return kComIoFailed;
        }
        sum += got;
        if (total != nullptr) *total = static_cast<int32_t>(sum);
    }
    return kComDone;
}

int32_t ComBreak(int32_t milliseconds, uint32_t handle) {
    PortRecord *record = Find(handle);
    if (record == nullptr) return kComIoFailed;
    const PlatformOps &platform = CurrentPlatform();
    platform.setBreak(record->port, true);
    platform.sleepMs(milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0);
    platform.setBreak(record->port, false);
    return kComDone;
}

int32_t ComSleep(int32_t milliseconds) {
    CurrentPlatform().sleepMs(milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0);
    return kComDone;
}

void ComCloseAll() {
    for (int slot = 0; slot < kMaxOpenPorts; ++slot) {
        {
            MutexLock lock(g_portsMutex);
            if (g_ports[slot].state != SlotState::kOpen) continue;
            g_ports[slot].state = SlotState::kBusy;
        }
        CurrentPlatform().close(&g_ports[slot].port);
        ReleaseSlot(slot);
    }
}

bool ComIsOwnedBy(uint32_t handle, const void *owner) {
    const int slot = SlotOf(handle);
    if (slot < 0) return false;
    MutexLock lock(g_portsMutex);
    return IsOpenLocked(slot, handle) && g_ports[slot].owner == owner;
}

int32_t ComQueueStatus(uint32_t handle, uint32_t *inQueue, uint32_t *outQueue) {
    PortRecord *record = Find(handle);
    if (record == nullptr) return kComIoFailed;
    uint32_t waiting = 0;
    uint32_t queued = 0;
    if (CurrentPlatform().queues(record->port, &waiting, &queued) != 0) return kComIoFailed;
    if (inQueue != nullptr) *inQueue = waiting;
    if (outQueue != nullptr) *outQueue = queued;
    return kComDone;
}

int32_t ComSetRts(uint32_t handle, bool raised) {
    PortRecord *record = Find(handle);
    if (record == nullptr) return kComIoFailed;
    return CurrentPlatform().setRts(record->port, raised) == 0 ? kComDone : kComIoFailed;
}

uint32_t ComLineTimeMs(uint32_t handle, uint32_t bytes) {
    PortRecord *record = Find(handle);
    return record == nullptr ? 0 : LineTimeMs(*record, bytes);
}

int32_t ComWaitTransmitted(uint32_t handle, uint32_t bytes) {
    PortRecord *record = Find(handle);
    if (record == nullptr) return kComIoFailed;
    return CurrentPlatform().waitTransmitted(record->port, LineTimeMs(*record, bytes)) == 0
               ? kComDone
               : kComIoFailed;
}

}  // namespace tclink
