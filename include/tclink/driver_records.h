/*
 * The records that cross the boundary between a host runtime and the
 * TCLINK32 driver, and the driver's one entry point.
 *
 * Fields keep their order and width on every platform; only pointers follow
 * the platform's width. Host words belong to the host: the driver neither
 * reads nor writes them (a single-bit write borrows one GateRecord word for
 * the duration of its inner read and puts it back).
 */
#ifndef TCLINK_DRIVER_RECORDS_H
#define TCLINK_DRIVER_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of DrvMain. The default is the C convention; a build
 * for hosts that expect __stdcall defines TCLINK_STDCALL. */
#if defined(_WIN32) && defined(TCLINK_STDCALL)
#define TCLINK_CALL __stdcall
#else
#define TCLINK_CALL
#endif

/* Operation codes of DriverRequest.operation (1-based). */
enum {
    TCLINK_OP_COLD_START = 1,
    TCLINK_OP_WARM_START = 2,
    TCLINK_OP_SINGLE_ADDRESS_PARSER = 3,
    TCLINK_OP_BLOCK_ADDRESS_PARSER = 4,
    TCLINK_OP_SINGLE_READ = 5,
    TCLINK_OP_BLOCK_READ = 6,
    TCLINK_OP_SINGLE_WRITE = 7,
    TCLINK_OP_BLOCK_WRITE = 10,
    TCLINK_OP_END_DRV = 11,
    TCLINK_OP_CLOSE_COM = 12,
    TCLINK_OP_REOPEN_COM = 13,
    TCLINK_OP_GET_DRV_INFO = 14,
    TCLINK_OP_CHANGE_DRV_PARAMS = 15,
    TCLINK_OP_COUNT = 16
};

/* Status codes returned by DrvMain. */
enum { TCLINK_STATUS_DONE = 0, TCLINK_STATUS_REFUSED = 1, TCLINK_STATUS_FAILED = 2 };

/* Gate types the address parser distinguishes. */
enum {
    TCLINK_GATE_ANALOG16 = 0,
    TCLINK_GATE_ANALOG16_ALT = 1,
    TCLINK_GATE_DIGITAL = 6,
    TCLINK_GATE_STRING = 7
};

/* GateAddress.flags bits. */
enum { TCLINK_FLAG_STATUS = 1, TCLINK_FLAG_HEX = 2 };

/* lineControl value that ColdStart stores: DTR on, RTS on. */
enum { TCLINK_LINE_CONTROL_DEFAULT = 0x0303 };

/* Size of the name fields, terminator included. */
enum { TCLINK_PORT_NAME_SIZE = 12 };

typedef struct PortSettings {
    char name[TCLINK_PORT_NAME_SIZE]; /* NUL-terminated, at most 11 characters */
    uint16_t baud;
    uint16_t dataBits;    /* low 8 bits used */
    uint16_t stopBits;    /* 0 one, 1 one and a half, 2 two */
    uint16_t parity;      /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    uint16_t lineControl; /* DTR and RTS handling while the port is open */
} PortSettings;

typedef struct DriverState {
    uint32_t timeout; /* reply time-out in units of 10 ms */
    uint32_t port;    /* open port handle; 0 = none */
    PortSettings settings;
    char request[32];
    char reply[128];
    uint8_t afterReply; /* the byte behind reply; cleared by ColdStart */
    uint16_t IFG;       /* inter-frame gap in milliseconds; 0 = none */
} DriverState;

typedef struct DriverRequest {
    DriverState *state;
    uint32_t operation;
    uint32_t instance;
    uint32_t hostWord;
    void *params;
} DriverRequest;

typedef struct StartParams {
    char name[TCLINK_PORT_NAME_SIZE];
    uint32_t openPort; /* 0 = install without opening a port */
    uint32_t timeout;  /* units of 10 ms */
    uint16_t baud;
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
} StartParams;

typedef struct ChangeParams {
    char name[TCLINK_PORT_NAME_SIZE];
    uint32_t timeout; /* 0 and 0xFFFFFFFF keep the current one */
    uint16_t baud;    /* 0 keeps all four line settings */
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
} ChangeParams;

typedef struct DriverInfo {
    uint32_t firstWord;
    const char *model;
    const char *banner;
    uint32_t stateSize;
    uint32_t timeout;
    uint16_t baud;
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
    uint32_t lastWord;
} DriverInfo;

typedef struct GateAddress {
    uint32_t unit;
    uint32_t flags; /* TCLINK_FLAG_STATUS, TCLINK_FLAG_HEX */
    int32_t code;   /* <128 parameter, 128..511 special command, >=512 table */
    int32_t bit;    /* -1 for a word address */
    uint32_t width; /* 16 for a word, 1 for a bit */
} GateAddress;

typedef struct AddressRecord {
    const char *text;
    uint32_t hostWord1;
    uint32_t gateType;
    uint32_t hostWord2;
    GateAddress address;
} AddressRecord;

typedef struct ValueCell {
    uint16_t hostWord;
    uint16_t value;
} ValueCell;

typedef struct GateRecord {
    const char *text;
    uint32_t hostWord1;
    GateAddress address;
    uint32_t hostWord2; /* borrowed (set to 0) during a bit write's word read */
    uint32_t hostWord3;
    uint32_t hostWord4;
    ValueCell *cell;
} GateRecord;

/* The driver's only export. */
int32_t TCLINK_CALL DrvMain(DriverRequest *request);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout is part of the host contract: check every size and offset. */
#if defined(__cplusplus)
#define TCLINK_LAYOUT_ASSERT(cond) static_assert(cond, #cond)
#else
#define TCLINK_LAYOUT_ASSERT(cond) _Static_assert(cond, #cond)
#endif

TCLINK_LAYOUT_ASSERT(sizeof(PortSettings) == 22);
TCLINK_LAYOUT_ASSERT(offsetof(PortSettings, baud) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(PortSettings, dataBits) == 14);
TCLINK_LAYOUT_ASSERT(offsetof(PortSettings, stopBits) == 16);
TCLINK_LAYOUT_ASSERT(offsetof(PortSettings, parity) == 18);
TCLINK_LAYOUT_ASSERT(offsetof(PortSettings, lineControl) == 20);

TCLINK_LAYOUT_ASSERT(sizeof(DriverState) == 196);
TCLINK_LAYOUT_ASSERT(offsetof(DriverState, timeout) == 0);
TCLINK_LAYOUT_ASSERT(offsetof(DriverState, port) == 4);
TCLINK_LAYOUT_ASSERT(offsetof(DriverState, settings) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(DriverState, request) == 30);
TCLINK_LAYOUT_ASSERT(offsetof(DriverState, reply) == 62);
TCLINK_LAYOUT_ASSERT(offsetof(DriverState, afterReply) == 190);
TCLINK_LAYOUT_ASSERT(offsetof(DriverState, IFG) == 192);

TCLINK_LAYOUT_ASSERT(sizeof(StartParams) == 28);
TCLINK_LAYOUT_ASSERT(offsetof(StartParams, openPort) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(StartParams, timeout) == 16);
TCLINK_LAYOUT_ASSERT(offsetof(StartParams, baud) == 20);
TCLINK_LAYOUT_ASSERT(offsetof(StartParams, dataBits) == 22);
TCLINK_LAYOUT_ASSERT(offsetof(StartParams, stopBits) == 24);
TCLINK_LAYOUT_ASSERT(offsetof(StartParams, parity) == 26);

TCLINK_LAYOUT_ASSERT(sizeof(ChangeParams) == 24);
TCLINK_LAYOUT_ASSERT(offsetof(ChangeParams, timeout) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(ChangeParams, baud) == 16);
TCLINK_LAYOUT_ASSERT(offsetof(ChangeParams, dataBits) == 18);
TCLINK_LAYOUT_ASSERT(offsetof(ChangeParams, stopBits) == 20);
TCLINK_LAYOUT_ASSERT(offsetof(ChangeParams, parity) == 22);

TCLINK_LAYOUT_ASSERT(sizeof(GateAddress) == 20);
TCLINK_LAYOUT_ASSERT(offsetof(GateAddress, flags) == 4);
TCLINK_LAYOUT_ASSERT(offsetof(GateAddress, code) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(GateAddress, bit) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(GateAddress, width) == 16);

TCLINK_LAYOUT_ASSERT(sizeof(ValueCell) == 4);
TCLINK_LAYOUT_ASSERT(offsetof(ValueCell, value) == 2);

#if UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit platforms (i386 Linux, Win32). */
TCLINK_LAYOUT_ASSERT(sizeof(DriverRequest) == 20);
TCLINK_LAYOUT_ASSERT(offsetof(DriverRequest, operation) == 4);
TCLINK_LAYOUT_ASSERT(offsetof(DriverRequest, instance) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(DriverRequest, hostWord) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(DriverRequest, params) == 16);

TCLINK_LAYOUT_ASSERT(sizeof(DriverInfo) == 32);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, model) == 4);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, banner) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, stateSize) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, timeout) == 16);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, baud) == 20);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, dataBits) == 22);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, stopBits) == 24);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, parity) == 26);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, lastWord) == 28);

TCLINK_LAYOUT_ASSERT(sizeof(AddressRecord) == 36);
TCLINK_LAYOUT_ASSERT(offsetof(AddressRecord, hostWord1) == 4);
TCLINK_LAYOUT_ASSERT(offsetof(AddressRecord, gateType) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(AddressRecord, hostWord2) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(AddressRecord, address) == 16);

TCLINK_LAYOUT_ASSERT(sizeof(GateRecord) == 44);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, hostWord1) == 4);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, address) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, hostWord2) == 28);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, hostWord3) == 32);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, hostWord4) == 36);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, cell) == 40);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* 64-bit platforms: the same fields with 64-bit pointers. */
TCLINK_LAYOUT_ASSERT(sizeof(DriverRequest) == 32);
TCLINK_LAYOUT_ASSERT(offsetof(DriverRequest, operation) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(DriverRequest, instance) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(DriverRequest, hostWord) == 16);
TCLINK_LAYOUT_ASSERT(offsetof(DriverRequest, params) == 24);

TCLINK_LAYOUT_ASSERT(sizeof(DriverInfo) == 48);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, model) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, banner) == 16);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, stateSize) == 24);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, timeout) == 28);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, baud) == 32);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, dataBits) == 34);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, stopBits) == 36);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, parity) == 38);
TCLINK_LAYOUT_ASSERT(offsetof(DriverInfo, lastWord) == 40);

TCLINK_LAYOUT_ASSERT(sizeof(AddressRecord) == 40);
TCLINK_LAYOUT_ASSERT(offsetof(AddressRecord, hostWord1) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(AddressRecord, gateType) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(AddressRecord, hostWord2) == 16);
TCLINK_LAYOUT_ASSERT(offsetof(AddressRecord, address) == 20);

TCLINK_LAYOUT_ASSERT(sizeof(GateRecord) == 56);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, hostWord1) == 8);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, address) == 12);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, hostWord2) == 32);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, hostWord3) == 36);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, hostWord4) == 40);
TCLINK_LAYOUT_ASSERT(offsetof(GateRecord, cell) == 48);
#else
#error "unsupported pointer width"
#endif

#undef TCLINK_LAYOUT_ASSERT

#endif /* TCLINK_DRIVER_RECORDS_H */
