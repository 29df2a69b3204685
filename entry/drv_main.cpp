// DrvMain: the library's only export, and the operation table behind it.
#include <atomic>

#include "driver_records.h"
#include "operations.h"

namespace tclink {
namespace {

// Set by EndDrv, cleared by ColdStart. Relaxed atomics keep instances on
// different host threads free of data races without ordering anything else.
std::atomic<uint32_t> g_ended{0};

// Entry n serves operation code n + 1; empty slots answer 2.
constexpr Handler kOperationTable[TCLINK_OP_COUNT] = {
    ColdStart,           // 1 ColdStart
    WarmStart,           // 2 WarmStart
    SingleParse,         // 3 SingleAddressParser
    BlockAddressParser,  // 4 BlockAddressParser
    SingleRead,          // 5 SingleRead
    BlockRead,           // 6 BlockRead
    SingleWrite,         // 7 SingleWrite
    nullptr,             // 8 empty
    nullptr,             // 9 empty
    BlockWrite,          // 10 BlockWrite
    EndDrv,              // 11 EndDrv
    CloseCom,            // 12 CloseCom
    ReOpenCom,           // 13 ReOpenCom
    GetDrvInfo,          // 14 GetDrvInfo
    ChangeDrvParams,     // 15 ChangeDrvParams
    nullptr,             // 16 empty
};

}  // namespace

bool DriverEnded() { return g_ended.load(std::memory_order_relaxed) != 0; }

void SetDriverEnded(bool ended) {
    g_ended.store(ended ? 1u : 0u, std::memory_order_relaxed);
}

}  // namespace tclink

extern "C" __attribute__((visibility("default"))) int32_t TCLINK_CALL
DrvMain(DriverRequest *request) {
    using namespace tclink;
    if (DriverEnded()) return TCLINK_STATUS_DONE;
    const uint32_t operation = request->operation;
    if (operation == 0 || operation > TCLINK_OP_COUNT) return TCLINK_STATUS_FAILED;
    const Handler handler = kOperationTable[operation - 1];
    if (handler == nullptr) return TCLINK_STATUS_FAILED;
    return handler(request);
}
