// DrvMain: the library's only export, and the operation table behind it.
#include <atomic>

#include "driver_records.h"
#include "host/host_log.h"
#include "operations.h"

namespace tclink {
namespace {

// Set by EndDrv and never cleared: once ended, the driver answers every
// request with 0 until the library is loaded again. Relaxed atomics keep
// instances on different host threads free of data races without ordering
// anything else.
std::atomic<uint32_t> g_ended{0};

// What an operation needs from its request before its handler may run.
enum Needs : uint8_t {
    kNeedsNothing = 0,
    kNeedsState = 1 << 0,   // a work area
    kNeedsParams = 1 << 1,  // a parameter record
    kNeedsCell = 1 << 2,    // a GateRecord with its ValueCell
};

struct Operation {
    Handler handler;  // nullptr: an empty slot
    const char *name;
    uint8_t needs;
};

constexpr uint8_t kGateNeeds = kNeedsState | kNeedsParams | kNeedsCell;

// Entry n serves operation code n + 1; empty slots answer 2.
constexpr Operation kOperationTable[TCLINK_OP_COUNT] = {
    {ColdStart, "ColdStart", kNeedsState | kNeedsParams},            // 1
    {WarmStart, "WarmStart", kNeedsState},                           // 2
    {SingleParse, "SingleParse", kNeedsParams},                      // 3
    {BlockAddressParser, "BlockAddressParser", kNeedsParams},        // 4
    {SingleRead, "SingleRead", kGateNeeds},                          // 5
    {BlockRead, "BlockRead", kGateNeeds},                            // 6
    {SingleWrite, "SingleWrite", kGateNeeds},                        // 7
    {nullptr, nullptr, kNeedsNothing},                               // 8
    {nullptr, nullptr, kNeedsNothing},                               // 9
    {BlockWrite, "BlockWrite", kGateNeeds},                          // 10
    {EndDrv, "EndDrv", kNeedsState},                                 // 11
    {CloseCom, "CloseCom", kNeedsState},                             // 12
    {ReOpenCom, "ReOpenCom", kNeedsState},                           // 13
    {GetDrvInfo, "GetDrvInfo", kNeedsParams},                        // 14
    {ChangeDrvParams, "ChangeDrvParams", kNeedsState | kNeedsParams},  // 15
    {nullptr, nullptr, kNeedsNothing},                               // 16
};

// A host-made request may lack what its operation works on; it is refused
// with a line naming the operation rather than followed into a crash.
int32_t RefuseIncomplete(const DriverRequest &request, const Operation &operation) {
    if ((operation.needs & kNeedsState) != 0 && request.state == nullptr) {
        err(kLogTrace, "TCLINK> %s() no work area", operation.name);
        return TCLINK_STATUS_FAILED;
    }
    if ((operation.needs & kNeedsParams) != 0 && request.params == nullptr) {
        err(kLogTrace, "TCLINK> %s() no parameter record", operation.name);
        return TCLINK_STATUS_REFUSED;
    }
    if ((operation.needs & kNeedsCell) != 0 &&
        static_cast<const GateRecord *>(request.params)->cell == nullptr) {
        err(kLogTrace, "TCLINK> %s() no value cell for gate '%s'", operation.name,
            static_cast<const GateRecord *>(request.params)->text);
        return TCLINK_STATUS_REFUSED;
    }
    return TCLINK_STATUS_DONE;
}

}  // namespace

bool DriverEnded() { return g_ended.load(std::memory_order_relaxed) != 0; }

void SetDriverEnded() { g_ended.store(1u, std::memory_order_relaxed); }

}  // namespace tclink

extern "C" __attribute__((visibility("default"))) int32_t TCLINK_CALL
DrvMain(DriverRequest *request) {
    using namespace tclink;
    if (DriverEnded()) return TCLINK_STATUS_DONE;
    if (request == nullptr) {
        err(kLogTrace, "TCLINK> DrvMain() no request");
        return TCLINK_STATUS_FAILED;
    }
    const uint32_t code = request->operation;
    if (code == 0 || code > TCLINK_OP_COUNT) return TCLINK_STATUS_FAILED;
    const Operation &operation = kOperationTable[code - 1];
    if (operation.handler == nullptr) return TCLINK_STATUS_FAILED;
    const int32_t refused = RefuseIncomplete(*request, operation);
    if (refused != TCLINK_STATUS_DONE) return refused;
    return operation.handler(request);
}
