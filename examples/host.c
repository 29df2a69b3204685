/* A small host of the TCLINK32 driver in C: it installs an instance on a
 * port, parses two gates, reads them, writes the set point and reads it
 * back, puts the old value back, and ends. Every call goes through DrvMain
 * with the record its operation takes:
 *
 *   operation                        params points to
 *   14 GetDrvInfo                    DriverInfo (filled in)
 *    1 ColdStart                     StartParams
 *    3 SingleAddressParser           AddressRecord (address filled in)
 *    5 SingleRead, 7 SingleWrite     GateRecord, whose cell holds the value
 *   12 CloseCom, 11 EndDrv           nothing
 *
 * DrvMain answers 0 done, 1 refused (an address, a value, an end code), 2
 * failed (no port, no reply). The reasons come as log lines through the
 * host runtime's sink (hmirun.h).
 *
 *   tclink-example PORT [UNIT]
 *
 * PORT is a name of at most 11 characters: ttyUSB0, COM1, an entry of the
 * TCLINK_PORTS directory. UNIT defaults to 1. */
#include <driver_records.h>
#include <hmirun.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The driver's warnings on standard error (the trace comes with level 64). */
static void ShowLine(void *context, int level, const char *line) {
    (void)context;
    if (level == HMIRUN_LEVEL_WARNING) fprintf(stderr, "%s\n", line);
}

static int32_t Call(DriverState *state, uint32_t operation, void *params) {
    DriverRequest request;
    memset(&request, 0, sizeof request);
    request.state = state;
    request.operation = operation;
    request.instance = 0;
    request.params = params;
    return DrvMain(&request);
}

/* Operation 3: the text of a gate to its address. */
static int Parse(const char *text, GateAddress *address) {
    AddressRecord record;
    memset(&record, 0, sizeof record);
    record.text = text;
    record.gateType = TCLINK_GATE_ANALOG16;
    if (Call(NULL, TCLINK_OP_SINGLE_ADDRESS_PARSER, &record) != TCLINK_STATUS_DONE) {
        fprintf(stderr, "tclink-example: the driver refused the address %s\n", text);
        return 0;
    }
    *address = record.address;
    return 1;
}

/* Operations 5 and 7: a GateRecord with the parsed address and a cell. */
static int32_t Transfer(DriverState *state, uint32_t operation, const char *text,
                        const GateAddress *address, uint16_t *value) {
    ValueCell cell;
    GateRecord gate;
    int32_t status;
    memset(&cell, 0, sizeof cell);
    memset(&gate, 0, sizeof gate);
    cell.value = *value;
    gate.text = text;
    gate.address = *address;
    gate.cell = &cell;
    status = Call(state, operation, &gate);
    *value = cell.value;
    return status;
}

int main(int argc, char **argv) {
    DriverInfo info;
    StartParams start;
    DriverState *state;
    GateAddress processValue, setPoint;
    char pvText[8], spText[8];
    uint16_t pv = 0, sp = 0, written, readBack = 0;
    int unit = argc > 2 ? atoi(argv[2]) : 1;
    int ok = 0;

    if (argc < 2 || strlen(argv[1]) >= TCLINK_PORT_NAME_SIZE || unit < 0 || unit > 99) {
        fprintf(stderr,
                "usage: tclink-example PORT [UNIT]  (PORT at most %d characters, UNIT 0 to 99)\n",
                TCLINK_PORT_NAME_SIZE - 1);
        return 64;
    }
    hmirun_set_sink(ShowLine, NULL);
    hmirun_set_level(HMIRUN_LEVEL_TRACE);

    /* 14: the size of the work area and the line defaults. */
    memset(&info, 0, sizeof info);
    if (Call(NULL, TCLINK_OP_GET_DRV_INFO, &info) != TCLINK_STATUS_DONE) return 3;
    state = calloc(1, info.stateSize > sizeof(DriverState) ? info.stateSize : sizeof(DriverState));
    if (state == NULL) return 3;

    /* 1: install the instance with the port opened at the defaults. */
    memset(&start, 0, sizeof start);
    snprintf(start.name, sizeof start.name, "%s", argv[1]);
    start.openPort = 1;
    start.timeout = info.timeout;
    start.baud = info.baud;
    start.dataBits = info.dataBits;
    start.stopBits = info.stopBits;
    start.parity = info.parity;
    if (Call(state, TCLINK_OP_COLD_START, &start) != TCLINK_STATUS_DONE || state->port == 0) {
        /* ColdStart answers 0 even when the port did not open: the handle tells. */
        fprintf(stderr, "tclink-example: port %s cannot be opened\n", argv[1]);
        free(state);
        return 2;
    }

    snprintf(pvText, sizeof pvText, "%02d00", unit);
    snprintf(spText, sizeof spText, "%02d01", unit);
    if (Parse(pvText, &processValue) && Parse(spText, &setPoint)) {
        if (Transfer(state, TCLINK_OP_SINGLE_READ, pvText, &processValue, &pv) ==
                TCLINK_STATUS_DONE &&
            Transfer(state, TCLINK_OP_SINGLE_READ, spText, &setPoint, &sp) == TCLINK_STATUS_DONE) {
            printf("unit %d: process value %d, set point %d\n", unit, (int16_t)pv, (int16_t)sp);
            written = (uint16_t)(sp + 1);
            if (Transfer(state, TCLINK_OP_SINGLE_WRITE, spText, &setPoint, &written) ==
                    TCLINK_STATUS_DONE &&
                Transfer(state, TCLINK_OP_SINGLE_READ, spText, &setPoint, &readBack) ==
                    TCLINK_STATUS_DONE) {
                printf("wrote set point %d, read back %d\n", (int16_t)written, (int16_t)readBack);
                ok = readBack == written;
                /* Leave the unit as it was. */
                ok = ok && Transfer(state, TCLINK_OP_SINGLE_WRITE, spText, &setPoint, &sp) ==
                               TCLINK_STATUS_DONE;
            }
        }
    }

    /* 12: release the port; 11: end the driver (every instance: the host's
     * own shutdown). */
    Call(state, TCLINK_OP_CLOSE_COM, NULL);
    Call(state, TCLINK_OP_END_DRV, NULL);
    free(state);
    if (!ok) fprintf(stderr, "tclink-example: unit %d did not answer as expected\n", unit);
    return ok ? 0 : 2;
}
