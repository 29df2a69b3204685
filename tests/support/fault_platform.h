// A serial platform for tests: wraps the real one (or another table),
// counts every primitive call, fails or shortens the Nth call of any
// primitive with a chosen error, once or from then on, and can run the
// stopwatch and sleeps on a fake clock.
//
// A fault sweep over an operation:
//   for (int n = 1;; ++n) {
//       FaultPlatform faults;
//       faults.FailFallibleCall(n, EIO);
//       ... run the operation, check its result ...
//       if (faults.FaultsInjected() == 0) break;  // every call has failed once
//   }
#ifndef TCLINK_TESTS_FAULT_PLATFORM_H
#define TCLINK_TESTS_FAULT_PLATFORM_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "serial/platform.h"

namespace tclink::testing {

// One entry per primitive of the platform table, named after it (kOpen,
// kReadLineState, ..., kSleepMs, kNowMs, kOpenFile, ...).
enum class Primitive {
#define TCLINK_FAULT_PRIMITIVE(field, Name, fallible, Result, Parameters) k##Name,
    TCLINK_PLATFORM_PRIMITIVES(TCLINK_FAULT_PRIMITIVE)
#undef TCLINK_FAULT_PRIMITIVE
};

#define TCLINK_FAULT_COUNT(field, Name, fallible, Result, Parameters) +1
constexpr int kPrimitiveCount = 0 TCLINK_PLATFORM_PRIMITIVES(TCLINK_FAULT_COUNT);
#undef TCLINK_FAULT_COUNT

// The primitive's field name in the platform table ("open", "sleepMs", ...).
const char *PrimitiveName(Primitive primitive);

// Every primitive but the sleep and the clock can fail.
bool IsFallible(Primitive primitive);

// Installs itself on construction and puts the previous table back on
// destruction. One at a time. A failed close still releases the device, as
// close(2) does on Linux; every other failed call does nothing.
class FaultPlatform {
public:
    FaultPlatform();
    explicit FaultPlatform(const PlatformOps &inner);
    ~FaultPlatform();
    FaultPlatform(const FaultPlatform &) = delete;
    FaultPlatform &operator=(const FaultPlatform &) = delete;

    // Calls count from 1, from construction or the last ResetCounts().
    // `persist`: that call and every later one of the same kind.
    void FailCall(Primitive primitive, int nth, int error, bool persist = false);
    // The nth call of any fallible primitive, counted together.
    void FailFallibleCall(int nth, int error, bool persist = false);
    // The nth read or write moves at most `maxBytes` bytes.
    void ShortenCall(Primitive primitive, int nth, uint32_t maxBytes, bool persist = false);
    void ClearFaults();

    int Calls(Primitive primitive) const;
    int FallibleCalls() const;
    int FaultsInjected() const;
    void ResetCounts();

    // Successful status queries report these output-queue counts in turn,
    // the last one from then on.
    void ScriptOutQueue(std::vector<uint32_t> counts);

    // From now on the clock stands still except as sleeps move it: a sleep
    // returns at once and advances the clock by what it was asked, or by the
    // next scripted advance.
    void UseFakeClock(int64_t startMs = 1000000);
    void ScriptSleeps(std::vector<int64_t> advancesMs);
    void AdvanceClock(int64_t ms);
    std::vector<uint32_t> Sleeps() const;

    // One short entry per call, in order: "open(NUL)", "setRts(1)",
    // "queues", "read(1)", "write(14)", "sleep(15)", "waitTransmitted", ...
    // (the clock is not traced).
    std::vector<std::string> Trace() const;
    // The settings of the last applyLineState call.
    LineConfig LastLineConfig() const;

private:
    struct Plan {
        bool active = false;
        int nth = 0;
        bool persist = false;
        int error = 0;
        uint32_t maxBytes = 0;
    };

    static FaultPlatform *Active();
    // Counts the call and traces it; returns the error to inject, or 0.
    int Enter(Primitive primitive, const std::string &trace);
    uint32_t Limit(Primitive primitive, uint32_t count);
    static bool Due(const Plan &plan, int call);

    // The wrappers installed in the table, one per primitive: FaultPlatform::Open, ...
#define TCLINK_FAULT_WRAPPER(field, Name, fallible, Result, Parameters) \
    static Result Name Parameters;
    TCLINK_PLATFORM_PRIMITIVES(TCLINK_FAULT_WRAPPER)
#undef TCLINK_FAULT_WRAPPER

    const PlatformOps inner_;
    const PlatformOps *previous_;
    PlatformOps table_;

    mutable std::mutex mutex_;
    int calls_[kPrimitiveCount] = {};
    int fallibleCalls_ = 0;
    int faults_ = 0;
    Plan fail_[kPrimitiveCount];
    Plan shorten_[kPrimitiveCount];
    Plan failAny_;
    std::vector<uint32_t> outQueue_;
    size_t outQueueNext_ = 0;
    bool fakeClock_ = false;
    int64_t nowMs_ = 0;
    std::vector<int64_t> sleepAdvances_;
    size_t sleepNext_ = 0;
    std::vector<uint32_t> sleeps_;
    std::vector<std::string> trace_;
    LineConfig lastLine_{};
};

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_FAULT_PLATFORM_H
