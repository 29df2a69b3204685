// The gate address parser through DrvMain, with any text and any gate type.
//
// Input: the first byte minus '0' is the gate type (so "0", "1", "6" and "7"
// name the gate types that matter, and other bytes give other types up to
// 2^32 - 48); the rest, up to its first NUL, is the address text. Any input
// must be answered with 0 and no log line, or 1 and exactly one line; an
// accepted address must hold numbers the parser can produce; nothing may be
// read outside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver_records.h"
#include "hmirun.h"

namespace {

struct LogCount {
    int lines = 0;
    bool wellFormed = true;
};

void CountLine(void *context, int level, const char *line) {
    auto *count = static_cast<LogCount *>(context);
    ++count->lines;
    if (level != HMIRUN_LEVEL_TRACE || std::strncmp(line, "TCLINK> ", 8) != 0)
        count->wellFormed = false;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

bool IsProducedCode(int32_t code) {
    if (code >= 0 && code < 100) return true;
    if (code >= 128 && code < 512) return code % 128 < 100;
    return code >= 512 && code <= 547;
}

// An accepted address: numbers the parser produces, on a gate that suits it.
void CheckAccepted(const AddressRecord &record) {
    const GateAddress &address = record.address;
    Check(address.flags <= (TCLINK_FLAG_STATUS | TCLINK_FLAG_HEX));
    Check(IsProducedCode(address.code));
    if (address.bit == -1) {
        Check(address.width == 16);
        Check(record.gateType == TCLINK_GATE_ANALOG16 ||
              record.gateType == TCLINK_GATE_ANALOG16_ALT);
    } else {
        Check(address.width == 1 && address.bit >= 0 && address.bit < 32);
        Check(record.gateType == TCLINK_GATE_DIGITAL);
    }
}

int32_t Call(uint32_t operation, AddressRecord *record) {
    DriverRequest request{};
    request.operation = operation;
    request.params = record;
    return DrvMain(&request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t gateType = size > 0 ? static_cast<uint32_t>(data[0]) - '0' : 0;
    const char *chars = size > 0 ? reinterpret_cast<const char *>(data + 1) : "";
    const size_t length = size > 0 ? strnlen(chars, size - 1) : 0;

    // The text and its terminator in a buffer of exactly that size.
    const std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), chars, length);
    text[length] = '\0';

    LogCount count;
    hmirun_set_level(HMIRUN_LEVEL_TRACE);
    hmirun_set_sink(CountLine, &count);

    AddressRecord record{};
    record.text = text.get();
    record.gateType = gateType;
    const int32_t status = Call(TCLINK_OP_SINGLE_ADDRESS_PARSER, &record);
    Check(status == TCLINK_STATUS_DONE || status == TCLINK_STATUS_REFUSED);
    Check(count.lines == (status == TCLINK_STATUS_DONE ? 0 : 1));
    Check(count.wellFormed);
    Check(std::memcmp(text.get(), chars, length) == 0);
    if (status == TCLINK_STATUS_DONE) CheckAccepted(record);

    count.lines = 0;
    Check(Call(TCLINK_OP_BLOCK_ADDRESS_PARSER, &record) == TCLINK_STATUS_REFUSED);
    Check(count.lines == 0);

    hmirun_set_sink(nullptr, nullptr);
    return 0;
}
