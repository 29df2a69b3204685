// Any bytes as the device's answer to a read, a write or a bit write, through
// DrvMain, Send, Receive, CheckReply and StoreData.
//
// A platform table of the fuzzer's own stands for the serial line: writes are
// taken whole, the input is the fuzz data, a read past its end finds nothing,
// and sleeps move a clock of its own, so a reset's wait costs nothing.
//
// Input: byte 0 picks the gate, byte 1 the operation (bits 0-1: read, write,
// bit write, block variant of read; bit 2: the other block variant), bytes 2
// and 3 the value to write; the rest is what the device sends.
//
// Every request must be answered 0, 1 or 2. A read changes the ValueCell only
// when it answers 0, and then the last reply the line delivered is a whole,
// well-framed reply; a write never changes the GateRecord or the ValueCell;
// the work area changes only in its buffers; nothing is read or written
// outside the records and buffers; every log line is a trace line of the
// driver's form; no transaction makes more than three exchanges per attempt
// series.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "address/command_table.h"
#include "driver_records.h"
#include "entry/com_port.h"
#include "hmirun.h"
#include "serial/platform.h"
#include "serial/port.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// What the line does during one request.
struct Line {
    const uint8_t *input = nullptr;
    size_t size = 0;
    size_t next = 0;
    int writes = 0;
    // The bytes of the last reply that ended in a carriage return.
    size_t lastReplyStart = 0;
    size_t lastReplyEnd = 0;  // one past its CR; 0 when none
    size_t replyStart = 0;
    int64_t clockMs = 0;
};

Line g_line;

int FakeOpen(const char *, tclink::PlatformPort *port) {
    port->handle = 1000;
    port->flags = 0;
    port->hasLineSettings = true;
    return 0;
}
int FakeClose(tclink::PlatformPort *) { return 0; }
int FakeReadLineState(const tclink::PlatformPort &) { return 0; }
int FakeApplyLineState(tclink::PlatformPort *, const tclink::LineConfig &) { return 0; }
// Nothing waits in either queue: the flush before each frame discards
// nothing, so every byte of the input reaches Receive.
int FakeQueues(const tclink::PlatformPort &, uint32_t *in, uint32_t *out) {
    *in = 0;
    *out = 0;
    return 0;
}
int FakeSetRts(const tclink::PlatformPort &, bool) { return 0; }

int FakeRead(const tclink::PlatformPort &, char *buffer, uint32_t count, uint32_t, uint32_t *got) {
    *got = 0;
    while (*got < count && g_line.next < g_line.size) {
        const uint8_t byte = g_line.input[g_line.next++];
        buffer[(*got)++] = static_cast<char>(byte);
        if (byte == '\r') {
            g_line.lastReplyStart = g_line.replyStart;
            g_line.lastReplyEnd = g_line.next;
        }
    }
    return 0;
}

int FakeWrite(const tclink::PlatformPort &, const char *, uint32_t count, uint32_t,
              uint32_t *written) {
    ++g_line.writes;
    // Each request starts a new reply; bytes of an earlier one that Receive
    // left behind count toward it, as they would on the line.
    g_line.replyStart = g_line.next;
    *written = count;
    return 0;
}

int FakeWaitTransmitted(const tclink::PlatformPort &, uint32_t) { return 0; }
void FakeSleepMs(uint32_t milliseconds) { g_line.clockMs += milliseconds; }
int64_t FakeNowMs() { return g_line.clockMs; }
// The reply path reads no file.
int FakeOpenFile(const char *, intptr_t *) { return ENOENT; }
int FakeReadFile(intptr_t, char *, uint32_t, uint32_t *got) {
    *got = 0;
    return 0;
}
int FakeCloseFile(intptr_t) { return 0; }

#define FAKE_ENTRY(field, Name, fallible, Result, Parameters) Fake##Name,
const tclink::PlatformOps kFakeLine = {TCLINK_PLATFORM_PRIMITIVES(FAKE_ENTRY)};
#undef FAKE_ENTRY

// Gates of every class and form the parser accepts.
struct GateForm {
    uint32_t unit;
    uint32_t flags;
    int32_t code;
    int32_t bit;
};

constexpr GateForm kGates[] = {
    {1, 0, 12, -1},                         // parameter
    {1, TCLINK_FLAG_HEX, 12, -1},           // parameter, hex
    {99, 0, 0, -1},                         // last unit, parameter 0
    {0, 0, 99, 3},                          // bit of a parameter
    {1, TCLINK_FLAG_HEX, 5, 15},            // high bit, hex
    {1, 0, 128 + 5, -1},                    // special command 0
    {2, 0, 3 * 128 + 14, -1},               // special command 2
    {1, TCLINK_FLAG_STATUS, 128 + 14, -1},  // special 14 with status
    {1, TCLINK_FLAG_STATUS | TCLINK_FLAG_HEX, 3 * 128 + 14, 15},
    {1, 0, 128 + 11, -1},              // reset
    {1, 0, 512, -1},                   // write-only, no data
    {1, 0, 514, -1},                   // write-only, four digits
    {1, TCLINK_FLAG_HEX, 519, -1},     // data code 2
    {1, 0, 530, -1},                   // read and write
    {3, 0, 530, 7},                    // bit of a table word
    {1, TCLINK_FLAG_STATUS, 528, -1},  // eight digits, second group
    {1, TCLINK_FLAG_STATUS | TCLINK_FLAG_HEX, 528, 31},
    {1, TCLINK_FLAG_HEX, 547, 19},  // five digits
    {1, TCLINK_FLAG_STATUS, 547, -1},
    {5, 0, 545, -1},  // write-only
};
constexpr size_t kGateCount = sizeof kGates / sizeof kGates[0];

bool SameAddress(const GateAddress &a, const GateAddress &b) {
    return a.unit == b.unit && a.flags == b.flags && a.code == b.code && a.bit == b.bit &&
           a.width == b.width;
}

int g_badLines = 0;

void CheckLine(void *, int level, const char *line) {
    if (level != HMIRUN_LEVEL_TRACE || std::strncmp(line, "TCLINK> ", 8) != 0) ++g_badLines;
}

uint8_t Fcs(const uint8_t *chars, size_t count) {
    uint8_t fcs = 0;
    for (size_t i = 0; i < count; ++i) fcs ^= chars[i];
    return fcs;
}

// A two-character field read as "%02x" reads it, through the C library:
// white space first, an optional sign and "0x" count against the width.
bool HexField(const uint8_t *field, unsigned *value) {
    const char text[3] = {static_cast<char>(field[0]), static_cast<char>(field[1]), '\0'};
    return std::sscanf(text, "%2x", value) == 1;
}

// A reply the driver accepted: '@' first, "*" and CR last, a right FCS, end
// code 0, and the length of a reply to a read of this gate.
void CheckAcceptedRead(const GateForm &gate) {
    Check(g_line.lastReplyEnd != 0);
    const uint8_t *reply = g_line.input + g_line.lastReplyStart;
    const size_t length = g_line.lastReplyEnd - g_line.lastReplyStart;
    Check(length >= 11);
    Check(reply[0] == '@' && reply[length - 2] == '*' && reply[length - 1] == '\r');
    unsigned fcs = 0;
    Check(HexField(reply + length - 4, &fcs) && fcs == Fcs(reply, length - 4));
    const bool table = gate.code >= 512;
    unsigned endCode = 0;
    Check(HexField(reply + (table ? 5 : 6), &endCode) && endCode == 0);
    if (table) {
        Check(length == 11 + static_cast<size_t>(tclink::CommandByCode(gate.code)->digitCount));
    } else {
        Check(length == 16);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    // The work area that owns the port: the driver uses only a port that the
    // work area it is given opened. Allocated at its exact size once, so that
    // the sanitizer sees any access beyond it, and refilled for every input.
    static DriverState *state = nullptr;
    static uint32_t port = 0;
    if (port == 0) {
        state = new DriverState;
        tclink::InstallPlatform(&kFakeLine);
        PortSettings settings{};
        std::strcpy(settings.name, "FUZZ");
        settings.baud = 9600;
        settings.dataBits = 7;
        settings.stopBits = 2;
        settings.parity = 2;
        settings.lineControl = TCLINK_LINE_CONTROL_DEFAULT;
        port = tclink::OpenComPort(settings, state);
        Check(port != 0);
        tclink::ComSetReadTimeout(port, 4);
    }

    const GateForm &form = kGates[data[0] % kGateCount];
    const uint8_t choice = data[1];
    const uint16_t value = static_cast<uint16_t>(data[2] << 8 | data[3]);
    g_line = Line{};
    g_line.input = data + 4;
    g_line.size = size - 4;

    // Every record at its exact size, so that the sanitizer sees any access
    // beyond it.
    std::memset(state, 0x5A, sizeof *state);
    state->port = port;
    state->IFG = 0;
    const DriverState before = *state;

    const auto text = std::make_unique<char[]>(5);
    std::memcpy(text.get(), "gate", 5);
    const auto cell = std::make_unique<ValueCell>();
    cell->hostWord = 0xBEEF;
    cell->value = value;
    const auto gate = std::make_unique<GateRecord>();
    gate->text = text.get();
    gate->hostWord1 = 0x11111111;
    gate->address =
        GateAddress{form.unit, form.flags, form.code, form.bit, form.bit == -1 ? 16u : 1u};
    gate->hostWord2 = 0x22222222;
    gate->hostWord3 = 0x33333333;
    gate->hostWord4 = 0x44444444;
    gate->cell = cell.get();
    const GateRecord gateBefore = *gate;

    const bool read = (choice & 3) == 0 || (choice & 3) == 3;
    uint32_t operation = 0;
    if (read) {
        operation = (choice & 4) != 0 ? TCLINK_OP_BLOCK_READ : TCLINK_OP_SINGLE_READ;
    } else {
        operation = (choice & 4) != 0 ? TCLINK_OP_BLOCK_WRITE : TCLINK_OP_SINGLE_WRITE;
    }

    g_badLines = 0;
    hmirun_set_level(HMIRUN_LEVEL_TRACE);
    hmirun_set_sink(CheckLine, nullptr);
    DriverRequest request{};
    request.state = state;
    request.operation = operation;
    request.params = gate.get();
    const int32_t status = DrvMain(&request);
    hmirun_set_sink(nullptr, nullptr);

    Check(status == TCLINK_STATUS_DONE || status == TCLINK_STATUS_REFUSED ||
          status == TCLINK_STATUS_FAILED);
    Check(g_badLines == 0);
    // Three attempts; a bit write reads its word in up to three more.
    Check(g_line.writes <= (read || form.bit == -1 ? 3 : 6));

    // The work area: only the buffers change.
    Check(state->timeout == before.timeout && state->port == before.port &&
          state->afterReply == before.afterReply && state->IFG == before.IFG &&
          std::memcmp(&state->settings, &before.settings, sizeof before.settings) == 0);

    // The GateRecord always comes back as it was; so does the cell's host word.
    Check(gate->text == gateBefore.text && gate->hostWord1 == gateBefore.hostWord1 &&
          SameAddress(gate->address, gateBefore.address) &&
          gate->hostWord2 == gateBefore.hostWord2 && gate->hostWord3 == gateBefore.hostWord3 &&
          gate->hostWord4 == gateBefore.hostWord4 && gate->cell == gateBefore.cell);
    Check(cell->hostWord == 0xBEEF);
    Check(std::memcmp(text.get(), "gate", 5) == 0);

    const bool reset = form.code >= 128 && form.code < 512 && form.code % 128 == 11;
    if (reset) {
        Check(status == TCLINK_STATUS_DONE && cell->value == value && g_line.next == 0);
    } else if (!read) {
        Check(cell->value == value);
    } else if (status != TCLINK_STATUS_DONE) {
        Check(cell->value == value);
    } else {
        CheckAcceptedRead(form);
        if (form.bit != -1) Check(cell->value <= 1);
    }
    return 0;
}
