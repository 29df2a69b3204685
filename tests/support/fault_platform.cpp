/*
 * Routes each platform primitive through static wrappers that find the live FaultPlatform through
 * a process-wide atomic pointer, since the table holds plain functions with no context argument.
 * Each wrapper first calls Enter, which counts and traces the call and picks any injected error
 * from the fail plans. Only when Enter returns 0 does the wrapper reach the wrapped table, except
 * close and closeFile, which always reach it; the sleep ignores Enter's answer and the clock skips
 * Enter altogether. Read and write then pass their byte count through Limit. All counters, plans,
 * scripts and the fake clock share one mutex.
 */
#include "support/fault_platform.h"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace tclink::testing {
namespace {

// Set by the constructor and cleared by the destructor; the wrappers reach all state only through
// it.
std::atomic<FaultPlatform *> g_active{nullptr};

// The enum and every per-primitive array are built from the same X-macro list in the same order,
// so the enum value indexes them directly.
int Index(Primitive primitive) { return static_cast<int>(primitive); }

}  // namespace

const char *PrimitiveName(Primitive primitive) {
    // Position i holds the table field name of the i-th enumerator, because both come from one
    // primitive list.
    static const char *const kNames[kPrimitiveCount] = {
#define TCLINK_FAULT_NAME(field, Name, fallible, Result, Parameters) #field,
        TCLINK_PLATFORM_PRIMITIVES(TCLINK_FAULT_NAME)
#undef TCLINK_FAULT_NAME
    };
    return kNames[Index(primitive)];
}

bool IsFallible(Primitive primitive) {
    // Same layout as kNames: the fallible flag that the primitive list gives each entry, in enum
    // order.
    static const bool kFallible[kPrimitiveCount] = {
#define TCLINK_FAULT_FALLIBLE(field, Name, fallible, Result, Parameters) fallible,
        TCLINK_PLATFORM_PRIMITIVES(TCLINK_FAULT_FALLIBLE)
#undef TCLINK_FAULT_FALLIBLE
    };
    return kFallible[Index(primitive)];
}

// Wraps whatever table is installed at construction, which need not be the native one.
FaultPlatform::FaultPlatform() : FaultPlatform(CurrentPlatform()) {}

#define TCLINK_FAULT_ENTRY(field, Name, fallible, Result, Parameters) Name,
// inner_ holds its own copy of the wrapped table. previous_ is read before InstallPlatform below
// so the destructor can put it back. table_ gets the static wrappers, one per primitive in list
// order.
FaultPlatform::FaultPlatform(const PlatformOps &inner)
    : inner_(inner),
      previous_(&CurrentPlatform()),
      table_{TCLINK_PLATFORM_PRIMITIVES(TCLINK_FAULT_ENTRY)} {
#undef TCLINK_FAULT_ENTRY
    FaultPlatform *expected = nullptr;
    // A second live instance aborts the process, since g_active can name only one instance for the
    // wrappers.
    if (!g_active.compare_exchange_strong(expected, this)) std::abort();  // one at a time
    InstallPlatform(&table_);
}

FaultPlatform::~FaultPlatform() {
    // When the replaced table was the native one, this installs null rather than the native
    // table's address.
    InstallPlatform(previous_ == &NativePlatform() ? nullptr : previous_);
    g_active.store(nullptr);
}

FaultPlatform *FaultPlatform::Active() { return g_active.load(); }

// Replaces any earlier plan for that primitive without resetting counts, so calls already made
// still count. After two reads, FailCall(kRead, 2, EIO) never fires; with persist it fails the
// third read and every later one.
void FaultPlatform::FailCall(Primitive primitive, int nth, int error, bool persist) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_[Index(primitive)] = Plan{true, nth, persist, error, 0};
}

// One shared plan, matched against fallibleCalls_, which Enter raises for fallible primitives
// only.
void FaultPlatform::FailFallibleCall(int nth, int error, bool persist) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAny_ = Plan{true, nth, persist, error, 0};
}

void FaultPlatform::ShortenCall(Primitive primitive, int nth, uint32_t maxBytes, bool persist) {
    std::lock_guard<std::mutex> lock(mutex_);
    shorten_[Index(primitive)] = Plan{true, nth, persist, 0, maxBytes};
}

// Drops every plan but keeps counts, trace, scripts and the fake clock.
void FaultPlatform::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kPrimitiveCount; ++i) fail_[i] = shorten_[i] = Plan{};
    failAny_ = Plan{};
}

int FaultPlatform::Calls(Primitive primitive) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[Index(primitive)];
}

int FaultPlatform::FallibleCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fallibleCalls_;
}

int FaultPlatform::FaultsInjected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

// Plans, the output-queue script, the sleep script and the fake clock stay as they are; plans then
// count from call 1 again.
void FaultPlatform::ResetCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int &count : calls_) count = 0;
    fallibleCalls_ = 0;
    faults_ = 0;
    sleeps_.clear();
    trace_.clear();
}

// Restarts from the first entry; an empty vector turns the override off.
void FaultPlatform::ScriptOutQueue(std::vector<uint32_t> counts) {
    std::lock_guard<std::mutex> lock(mutex_);
    outQueue_ = std::move(counts);
    outQueueNext_ = 0;
}

void FaultPlatform::UseFakeClock(int64_t startMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    fakeClock_ = true;
    nowMs_ = startMs;
}

// Scripted advances are used one per sleep, in order; once they run out, a sleep advances the
// clock by what it asked.
void FaultPlatform::ScriptSleeps(std::vector<int64_t> advancesMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleepAdvances_ = std::move(advancesMs);
    sleepNext_ = 0;
}

void FaultPlatform::AdvanceClock(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    nowMs_ += ms;
}

std::vector<uint32_t> FaultPlatform::Sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

std::vector<std::string> FaultPlatform::Trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

LineConfig FaultPlatform::LastLineConfig() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastLine_;
}

// With nth 3 and no persist, only call 3 fires; with persist, calls 3, 4, 5 and on fire. Calls
// start at 1, so nth 0 without persist never fires.
bool FaultPlatform::Due(const Plan &plan, int call) {
    return plan.active && (call == plan.nth || (plan.persist && call > plan.nth));
}

// Both counters rise before any decision, so a failed call still counts toward later nth values.
// The primitive's own plan is checked first; failAny_ applies only when that gives no error.
// faults_ rises at most once per call, and a plan whose error is 0 injects nothing.
int FaultPlatform::Enter(Primitive primitive, const std::string &trace) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int call = ++calls_[Index(primitive)];
    trace_.push_back(trace);
    // Non-fallible primitives are counted and traced, but they never fail and do not move
    // fallibleCalls_.
    if (!IsFallible(primitive)) return 0;
    const int anyCall = ++fallibleCalls_;
    int error = 0;
    if (Due(fail_[Index(primitive)], call)) error = fail_[Index(primitive)].error;
    if (error == 0 && Due(failAny_, anyCall)) error = failAny_.error;
    if (error != 0) ++faults_;
    return error;
}

// Must run after Enter for the same call, whose increment makes calls_ the number of this call. A
// cut counts as a fault only when it shrinks the request. With ShortenCall(kRead, 2, 1), a second
// read of 14 bytes asks for 1, while a second read of 1 byte passes unchanged and uncounted.
uint32_t FaultPlatform::Limit(Primitive primitive, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Plan &plan = shorten_[Index(primitive)];
    if (!Due(plan, calls_[Index(primitive)]) || plan.maxBytes >= count) return count;
    ++faults_;
    return plan.maxBytes;
}

int FaultPlatform::Open(const char *name, PlatformPort *port) {
    FaultPlatform *self = Active();
    // An injected error returns before the wrapped open, so no port is opened.
    const int error = self->Enter(Primitive::kOpen, std::string("open(") + name + ")");
    return error != 0 ? error : self->inner_.open(name, port);
}

int FaultPlatform::Close(PlatformPort *port) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kClose, "close");
    // The wrapped close runs before the injected error is looked at, and its own result is then
    // dropped in favour of that error.
    const int closed = self->inner_.close(port);
    return error != 0 ? error : closed;
}

int FaultPlatform::ReadLineState(const PlatformPort &port) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kReadLineState, "readLineState");
    return error != 0 ? error : self->inner_.readLineState(port);
}

int FaultPlatform::ApplyLineState(PlatformPort *port, const LineConfig &config) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kApplyLineState, "applyLineState");
    {
        // Recorded before the error check, so LastLineConfig also shows the settings of a call
        // that was made to fail.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lastLine_ = config;
    }
    return error != 0 ? error : self->inner_.applyLineState(port, config);
}

int FaultPlatform::Queues(const PlatformPort &port, uint32_t *inQueue, uint32_t *outQueue) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kQueues, "queues");
    if (error != 0) return error;
    const int result = self->inner_.queues(port, inQueue, outQueue);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Only a real success is overridden, and a failure does not consume the script. The index
    // stops at the last entry: with {5, 0}, successive queries report 5, 0, 0, and so on.
    if (result == 0 && !self->outQueue_.empty()) {
        *outQueue = self->outQueue_[self->outQueueNext_];
        if (self->outQueueNext_ + 1 < self->outQueue_.size()) ++self->outQueueNext_;
    }
    return result;
}

int FaultPlatform::SetRts(const PlatformPort &port, bool raised) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kSetRts, raised ? "setRts(1)" : "setRts(0)");
    return error != 0 ? error : self->inner_.setRts(port, raised);
}

int FaultPlatform::Read(const PlatformPort &port, char *buffer, uint32_t count, uint32_t timeoutMs,
                        uint32_t *got) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kRead, "read(" + std::to_string(count) + ")");
    // On an injected error, *got is zeroed and the wrapped read is never called.
    if (error != 0) {
        *got = 0;
        return error;
    }
    // Limit may shrink count, so the wrapped read asks for at most maxBytes and reports through
    // got what it really moved.
    return self->inner_.read(port, buffer, self->Limit(Primitive::kRead, count), timeoutMs, got);
}

int FaultPlatform::Write(const PlatformPort &port, const char *bytes, uint32_t count,
                         uint32_t timeoutMs, uint32_t *written) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kWrite, "write(" + std::to_string(count) + ")");
    if (error != 0) {
        *written = 0;
        return error;
    }
    return self->inner_.write(port, bytes, self->Limit(Primitive::kWrite, count), timeoutMs,
                              written);
}

int FaultPlatform::WaitTransmitted(const PlatformPort &port, uint32_t lineTimeMs) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kWaitTransmitted, "waitTransmitted");
    return error != 0 ? error : self->inner_.waitTransmitted(port, lineTimeMs);
}

void FaultPlatform::SleepMs(uint32_t milliseconds) {
    FaultPlatform *self = Active();
    // The error from Enter is discarded, so a sleep is counted and traced but never fails.
    self->Enter(Primitive::kSleepMs, "sleep(" + std::to_string(milliseconds) + ")");
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->sleeps_.push_back(milliseconds);
        // With the fake clock the sleep returns at once while still locked. Otherwise the lock is
        // released before the real sleep, so other calls are not held up meanwhile.
        if (self->fakeClock_) {
            int64_t advance = milliseconds;
            if (self->sleepNext_ < self->sleepAdvances_.size()) {
                advance = self->sleepAdvances_[self->sleepNext_++];
            }
            self->nowMs_ += advance;
            return;
        }
    }
    self->inner_.sleepMs(milliseconds);
}

// Counts the call without Enter, so the clock is never traced or failed and does not move
// fallibleCalls_.
int64_t FaultPlatform::NowMs() {
    FaultPlatform *self = Active();
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->calls_[Index(Primitive::kNowMs)];
        if (self->fakeClock_) return self->nowMs_;
    }
    return self->inner_.nowMs();
}

int FaultPlatform::OpenFile(const char *name, intptr_t *file) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kOpenFile, std::string("openFile(") + name + ")");
    return error != 0 ? error : self->inner_.openFile(name, file);
}

// Handles errors like Read: zeroes *got and skips the wrapped call; no shorten plan applies here.
int FaultPlatform::ReadFile(intptr_t file, char *buffer, uint32_t size, uint32_t *got) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kReadFile, "readFile");
    if (error != 0) {
        *got = 0;
        return error;
    }
    return self->inner_.readFile(file, buffer, size, got);
}

// Like Close: the wrapped closeFile always runs, and an injected error replaces its result.
int FaultPlatform::CloseFile(intptr_t file) {
    FaultPlatform *self = Active();
    const int error = self->Enter(Primitive::kCloseFile, "closeFile");
    const int closed = self->inner_.closeFile(file);
    return error != 0 ? error : closed;
}

}  // namespace tclink::testing
