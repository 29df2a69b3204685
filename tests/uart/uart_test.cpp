// The driver on Linux's own serial drivers: a 16550 UART (the 8250 driver)
// and an FT232 USB adapter (the ftdi_sio driver), each linked to a partner
// UART on which the simulator answers. Runs inside the serial test machine
// that scripts/uart-test.sh starts; elsewhere every test is skipped.
//
// Everything goes through DrvMain as a host calls it. What the driver set is
// read back from the terminal settings and, on the 16550, from the UART's
// own registers through /dev/port. The modem lines are sampled from a second
// descriptor opened before the driver's, every 100 microseconds.
//
// Environment: TCLINK_UART_REPORT, a file that receives the report lines
// (combinations, rates and timings checked, figures); TCLINK_RELAY_LOG, the
// relay's byte log as the machine sees it; TCLINK_UART_SAMPLES, a path prefix
// for the modem-line samples of each device (microseconds, TIOCM bits, bytes
// sent, transmitter empty, duration of the sample); TCLINK_UART_READS, the
// number of reads timed on each device (50).
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
// termios2 without <termios.h>, as the driver reads it.
#include <asm/termbits.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_records.h"
#include "simulator.h"
#include "support/child_scenario.h"
#include "support/driver_params.h"
#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

// ---------------------------------------------------------------------------
// The machine's serial devices

struct Device {
    const char *label;      // in test names and the report
    const char *portName;   // the driver's name for it, an entry of TCLINK_PORTS
    const char *path;       // the device the driver opens
    const char *partner;    // the UART the simulator serves
    const char *relaySide;  // the relay's name of the device's socket
    bool uart16550;         // registers readable through /dev/port
    bool reportsEmpty;      // the transmitter-empty bit is ever set
    // The simulator's pause before each reply: long enough that the reply
    // comes only after the driver has lowered RTS, so that RTS stays low for
    // a while between frames (the FT232 holds it up until the drain's deadline).
    int turnaroundMs;
};

const Device kUart = {"16550", "UART", "/dev/ttyS1", "/dev/ttyS2", "a", true, true, 200};
const Device kFt232 = {"FT232", "FT232", "/dev/ttyUSB0", "/dev/ttyS3", "c", false, false, 400};

bool Present(const Device &device) {
    struct stat status;
    return ::stat(device.path, &status) == 0 && ::stat(device.partner, &status) == 0;
}

#define REQUIRE_DEVICE(device)                                                            \
    do {                                                                                  \
        if (!Present(device)) GTEST_SKIP() << (device).path << " is not in this machine"; \
    } while (0)

std::string DeviceName(const ::testing::TestParamInfo<const Device *> &info) {
    return info.param == &kUart ? "Uart" : "Ft232";
}

int64_t NowUs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// ---------------------------------------------------------------------------
// The report: one line per thing checked, and the figures.

void Report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const char *path = std::getenv("TCLINK_UART_REPORT");
    if (path == nullptr) return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---------------------------------------------------------------------------
// The process's setting: short port names for the devices, and a working
// directory with an empty initialisation file.

class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/tclink-uart-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const std::string ports = dir_ + "/ports";
        ::mkdir(ports.c_str(), 0755);
        for (const Device *device : {&kUart, &kFt232}) {
            const std::string link = ports + "/" + device->portName;
            if (::symlink(device->path, link.c_str()) != 0) std::perror(link.c_str());
        }
        ::setenv("TCLINK_PORTS", ports.c_str(), 1);
        if (::chdir(dir_.c_str()) != 0) std::perror(dir_.c_str());
        // An initialisation file without settings: no gap, no warning.
        std::ofstream(dir_ + "/TCLINK.INT").flush();
    }

private:
    std::string dir_;
};

// ---------------------------------------------------------------------------
// One driver instance, as a host keeps it.

class Instance {
public:
    Instance() {
        std::memset(&state_, 0, sizeof state_);
        request_.state = &state_;
    }
    ~Instance() {
        if (state_.port != 0) Call(TCLINK_OP_CLOSE_COM, nullptr);
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    int32_t Call(uint32_t operation, void *params) {
        request_.operation = operation;
        request_.params = params;
        return DrvMain(&request_);
    }

    // ColdStart with the port opened; true when it is open.
    bool Open(const Device &device, uint16_t baud = 9600, uint16_t dataBits = 7,
              uint16_t stopBits = 2, uint16_t parity = 2, uint32_t timeoutUnits = 100) {
        StartParams start = Start(device.portName, timeoutUnits);
        start.baud = baud;
        start.dataBits = dataBits;
        start.stopBits = stopBits;
        start.parity = parity;
        EXPECT_EQ(Call(TCLINK_OP_COLD_START, &start), TCLINK_STATUS_DONE);
        return state_.port != 0;
    }

    int32_t Close() { return Call(TCLINK_OP_CLOSE_COM, nullptr); }

    Gate MakeGate(const std::string &text, uint32_t gateType = TCLINK_GATE_ANALOG16) {
        return ParseGate(request_, text, gateType);
    }
    int32_t Read(Gate &gate) {
        SimLine::Bind(gate);
        return Call(TCLINK_OP_SINGLE_READ, &gate.record);
    }
    int32_t Write(Gate &gate, int16_t value) {
        SimLine::Bind(gate);
        gate.cell.value = static_cast<uint16_t>(value);
        return Call(TCLINK_OP_SINGLE_WRITE, &gate.record);
    }

    const DriverState &state() const { return state_; }

private:
    DriverState state_;
    DriverRequest request_{};
};

// The simulator serving unit 1 on a device's partner UART at 9600 7E2.
class Partner {
public:
    explicit Partner(const Device &device,
                     std::chrono::milliseconds turnaround = std::chrono::milliseconds(0)) {
        sim::Options options;
        options.timing.turnaround = turnaround;
        sim_ = std::make_unique<sim::Simulator>(options);
        sim_->AddUnit(1);
        sim_->AttachDevice(device.partner);
        sim_->Start();
    }
    sim::Simulator &operator*() { return *sim_; }
    sim::Simulator *operator->() { return sim_.get(); }

    std::vector<std::string> Frames(sim::Direction direction) const {
        std::vector<std::string> frames;
        for (const auto &entry : sim_->Transcript()) {
            if (entry.direction == direction) frames.push_back(entry.bytes);
        }
        return frames;
    }

private:
    std::unique_ptr<sim::Simulator> sim_;
};

// A descriptor of the device of our own, beside the driver's. Opened before
// the driver's it is not kept out by the exclusive open; as root it is not
// kept out afterwards either.
class Monitor {
public:
    explicit Monitor(const Device &device)
        : fd_(::open(device.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Monitor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    termios2 Line() const {
        termios2 line{};
        EXPECT_EQ(::ioctl(fd_, TCGETS2, &line), 0) << std::strerror(errno);
        return line;
    }
    int ModemLines() const {
        int bits = 0;
        EXPECT_EQ(::ioctl(fd_, TIOCMGET, &bits), 0) << std::strerror(errno);
        return bits;
    }
    serial_struct Serial() const {
        serial_struct serial{};
        EXPECT_EQ(::ioctl(fd_, TIOCGSERIAL, &serial), 0) << std::strerror(errno);
        return serial;
    }

private:
    int fd_;
};

// The 16550's registers through /dev/port.
class UartRegisters {
public:
    static constexpr int kDivisorLow = 0, kDivisorHigh = 1, kLineControl = 3, kModemControl = 4;
    static constexpr uint8_t kDivisorLatch = 0x80;

    explicit UartRegisters(unsigned base)
        : fd_(::open("/dev/port", O_RDWR | O_CLOEXEC)), base_(base) {}
    ~UartRegisters() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool usable() const { return fd_ >= 0; }

    uint8_t Get(int offset) const {
        uint8_t value = 0;
        EXPECT_EQ(::pread(fd_, &value, 1, base_ + offset), 1) << std::strerror(errno);
        return value;
    }
    void Put(int offset, uint8_t value) const {
        EXPECT_EQ(::pwrite(fd_, &value, 1, base_ + offset), 1) << std::strerror(errno);
    }
    // Opens the divisor latch for an instant and closes it again: only on an
    // idle port, where no interrupt reads the receiver meanwhile.
    unsigned Divisor() const {
        const uint8_t lineControl = Get(kLineControl);
        Put(kLineControl, lineControl | kDivisorLatch);
        const unsigned divisor = Get(kDivisorLow) | (Get(kDivisorHigh) << 8);
        Put(kLineControl, lineControl);
        return divisor;
    }

private:
    int fd_;
    unsigned base_;
};

unsigned UartBase(const Device &device) {
    Monitor monitor(device);
    return monitor.Serial().port;
}

std::string FormatText(uint16_t dataBits, uint16_t parity, uint16_t stopBits) {
    static const char kParity[] = "NOEMS";
    static const char *const kStop[] = {"1", "1.5", "2"};
    return std::to_string(dataBits) + kParity[parity] + kStop[stopBits];
}

// ---------------------------------------------------------------------------
// Line settings at 9600: every data size, parity and stop-bit code.

struct Framing {
    uint16_t dataBits;
    uint16_t parity;
    uint16_t stopBits;
};

void PrintTo(const Framing &f, std::ostream *out) {
    *out << FormatText(f.dataBits, f.parity, f.stopBits);
}

class LineSettings : public ::testing::TestWithParam<Framing> {};

TEST_P(LineSettings, OpenAsAskedOrAreRefusedOnThe16550) {
    REQUIRE_DEVICE(kUart);
    const Framing f = GetParam();
    const std::string format = FormatText(f.dataBits, f.parity, f.stopBits);
    // One and a half stop bits exist only with five data bits.
    const bool possible = f.stopBits != 1 || f.dataBits == 5;
    const unsigned base = UartBase(kUart);
    LogRecorder log;
    Instance driver;

    const bool opened = driver.Open(kUart, 9600, f.dataBits, f.stopBits, f.parity);

    ASSERT_EQ(opened, possible) << format;
    if (!opened) {
        EXPECT_TRUE(log.Contains("TCLINK> ColdStart() error opening COM port"));
        Report("16550 9600 %-5s refused", format.c_str());
        return;
    }
    Monitor monitor(kUart);
    const termios2 line = monitor.Line();
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    static const tcflag_t kParities[] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR,
                                         PARENB | CMSPAR};
    EXPECT_EQ(line.c_cflag & CSIZE, kSizes[f.dataBits - 5]) << format;
    EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CMSPAR), kParities[f.parity]) << format;
    EXPECT_EQ((line.c_cflag & CSTOPB) != 0, f.stopBits != 0) << format;
    EXPECT_EQ(line.c_cflag & CBAUD, static_cast<tcflag_t>(B9600)) << format;
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u) << format;

    UartRegisters uart(base);
    ASSERT_TRUE(uart.usable());
    // Line control: word length, stop bit, parity enable, even, stick.
    static const uint8_t kParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
    const uint8_t expected = static_cast<uint8_t>((f.dataBits - 5) | (f.stopBits != 0 ? 0x04 : 0) |
                                                  kParityBits[f.parity]);
    const uint8_t lineControl = uart.Get(UartRegisters::kLineControl);
    // Without parity the even and stick bits have no effect; the 8250
    // driver sets the even bit all the same.
    const uint8_t significant = f.parity == 0 ? 0x0F : 0x3F;
    EXPECT_EQ(lineControl & significant, expected) << format;
    const unsigned divisor = uart.Divisor();
    EXPECT_EQ(divisor, 12u) << format;  // 115200 / 9600
    // Modem control: DTR and RTS on.
    const uint8_t modemControl = uart.Get(UartRegisters::kModemControl);
    EXPECT_EQ(modemControl & 0x03, 0x03) << format;
    Report("16550 9600 %-5s opened: termios as asked, LCR 0x%02X, divisor %u, MCR 0x%02X",
           format.c_str(), lineControl, divisor, modemControl);
}

std::vector<Framing> AllFramings() {
    std::vector<Framing> all;
    for (uint16_t dataBits = 5; dataBits <= 8; ++dataBits) {
        for (uint16_t parity = 0; parity <= 4; ++parity) {
            for (uint16_t stopBits = 0; stopBits <= 2; ++stopBits) {
                all.push_back({dataBits, parity, stopBits});
            }
        }
    }
    return all;
}

std::string FramingName(const ::testing::TestParamInfo<Framing> &info) {
    static const char *const kParityNames[] = {"None", "Odd", "Even", "Mark", "Space"};
    static const char *const kStopNames[] = {"One", "OneAndHalf", "Two"};
    const Framing f = info.param;
    return std::to_string(f.dataBits) + "Bits" + kParityNames[f.parity] + kStopNames[f.stopBits] +
           "Stop";
}

INSTANTIATE_TEST_SUITE_P(Uart, LineSettings, ::testing::ValuesIn(AllFramings()), FramingName);

// ---------------------------------------------------------------------------
// Rates: those the device can make within 3 % open at that rate; the
// others are refused rather than run at another speed.

struct Rate {
    const Device *device;
    uint16_t baud;
    bool opens;
};

void PrintTo(const Rate &r, std::ostream *out) {
    *out << r.device->label << " " << r.baud << " baud";
}

class Rates : public ::testing::TestWithParam<Rate> {};

// The 16550's divisor for a rate, as the 8250 driver rounds it.
unsigned UartDivisor(unsigned baseRate, unsigned baud) { return (baseRate + baud / 2) / baud; }

TEST_P(Rates, OpenAtTheirSpeedOrAreRefused) {
    const Rate r = GetParam();
    REQUIRE_DEVICE(*r.device);
    const unsigned base = r.device->uart16550 ? UartBase(*r.device) : 0;
    LogRecorder log;
    Instance driver;

    const bool opened = driver.Open(*r.device, r.baud);

    ASSERT_EQ(opened, r.opens) << r.baud;
    if (!opened) {
        EXPECT_TRUE(log.Contains("TCLINK> ColdStart() error opening COM port"));
        Report("%s %u baud refused", r.device->label, r.baud);
        return;
    }
    Monitor monitor(*r.device);
    const termios2 line = monitor.Line();
    const serial_struct serial = monitor.Serial();
    const tcflag_t code = line.c_cflag & CBAUD;
    const unsigned speed = code == BOTHER ? line.c_ospeed : 0;
    if (code == BOTHER) {
        EXPECT_EQ(speed, r.baud);
    } else {
        static const std::map<tcflag_t, unsigned> kCodes = {
            {B1200, 1200},   {B2400, 2400},   {B4800, 4800},  {B9600, 9600},
            {B19200, 19200}, {B38400, 38400}, {B57600, 57600}};
        ASSERT_TRUE(kCodes.count(code)) << std::hex << code;
        EXPECT_EQ(kCodes.at(code), r.baud);
    }
    if (!r.device->uart16550) {
        Report("%s %u baud opened at %u (baud_base %d)", r.device->label, r.baud, r.baud,
               serial.baud_base);
        return;
    }
    UartRegisters uart(base);
    ASSERT_TRUE(uart.usable());
    const unsigned divisor = uart.Divisor();
    const unsigned expected = UartDivisor(static_cast<unsigned>(serial.baud_base), r.baud);
    EXPECT_EQ(divisor, expected) << r.baud;
    const double made = divisor == 0 ? 0.0 : static_cast<double>(serial.baud_base) / divisor;
    EXPECT_LE(std::abs(made - r.baud), r.baud * 0.03) << r.baud;
    Report("16550 %u baud opened: divisor %u, %.0f baud made (%+.1f %%)", r.baud, divisor, made,
           (made - r.baud) * 100.0 / r.baud);
}

std::vector<Rate> AllRates() {
    std::vector<Rate> all;
    for (uint16_t baud : {1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600}) {
        all.push_back({&kUart, baud, true});
    }
    // 10000 would run at 9600, 31250 at 28800 and 65535 at 57600.
    for (uint16_t baud : {10000, 31250, 65535}) all.push_back({&kUart, baud, false});
    // The FT232 divides a 3 MHz clock in eighths: all of them within 3 %.
    for (uint16_t baud : {1200, 9600, 10000, 31250, 57600, 65535}) {
        all.push_back({&kFt232, baud, true});
    }
    return all;
}

std::string RateName(const ::testing::TestParamInfo<Rate> &info) {
    return std::string(info.param.device == &kUart ? "Uart" : "Ft232") +
           std::to_string(info.param.baud);
}

INSTANTIATE_TEST_SUITE_P(Devices, Rates, ::testing::ValuesIn(AllRates()), RateName);

// ---------------------------------------------------------------------------
// The modem lines around frames, sampled from a second descriptor.

// One round of the sampler. The counters are read first and the modem lines
// last: on a USB adapter the modem-line request is a round trip to the
// device, and the driver's idea of RTS is taken at its end.
struct Sample {
    int64_t us;     // before the counters were read
    int64_t endUs;  // after the modem lines were read
    uint32_t tx;    // bytes the serial driver has handed to the device
    bool empty;     // the transmitter-empty bit of the line status
    int modem;      // TIOCM_* bits
};

class LineSampler {
public:
    explicit LineSampler(int fd) : fd_(fd) {
        samples_.reserve(1 << 20);
        thread_ = std::thread([this] { Run(); });
    }
    ~LineSampler() { Stop(); }
    void Stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<Sample> &samples() const { return samples_; }

private:
    void Run() {
        // Ahead of the driver's thread, so that the 100 us period holds.
        sched_param priority{};
        priority.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        while (running_) {
            Sample sample{};
            serial_icounter_struct counts{};
            unsigned int status = 0;
            sample.us = NowUs();
            ::ioctl(fd_, TIOCGICOUNT, &counts);
            ::ioctl(fd_, TIOCSERGETLSR, &status);
            ::ioctl(fd_, TIOCMGET, &sample.modem);
            sample.endUs = NowUs();
            sample.tx = static_cast<uint32_t>(counts.tx);
            sample.empty = (status & TIOCSER_TEMT) != 0;
            if (samples_.size() < samples_.capacity()) samples_.push_back(sample);
            const timespec pause = {0, 100000};
            nanosleep(&pause, nullptr);
        }
    }

    int fd_;
    std::atomic<bool> running_{true};
    std::vector<Sample> samples_;
    std::thread thread_;
};

// One frame as the samples show it. An event lies after the start of the
// last sample that does not show it and before the end of the first that
// does.
struct FrameTiming {
    size_t firstSent;   // first sample showing bytes of the frame sent
    size_t left;        // first sample showing the last byte gone
    size_t fell;        // first sample with RTS low afterwards; 0 when none
    bool raisedFirst;   // RTS high when its first byte was seen going
    bool conclusive;    // samples close enough to tell
    double drainMinMs;  // last byte gone to RTS low: at least
    double drainMaxMs;  // ... and at most
};

// Frames are bursts of sent bytes more than 10 ms apart.
std::vector<FrameTiming> Frames(const std::vector<Sample> &s, bool reportsEmpty, int64_t fromUs) {
    constexpr int64_t kApartUs = 10000;
    constexpr int64_t kHoldUs = 15000;
    std::vector<FrameTiming> frames;
    size_t i = 1;
    while (i < s.size()) {
        if (s[i].us < fromUs || s[i].tx == s[i - 1].tx) {
            ++i;
            continue;
        }
        FrameTiming frame{};
        frame.firstSent = i;
        frame.raisedFirst = (s[i].modem & TIOCM_RTS) != 0;
        // RTS stays up at least the hold after the frame's last byte.
        frame.conclusive = s[i].endUs - s[i - 1].us < kHoldUs;
        size_t last = i;
        size_t j = i + 1;
        for (; j < s.size() && s[j].us - s[last].us <= kApartUs; ++j) {
            if (s[j].tx != s[j - 1].tx) last = j;
        }
        frame.left = last;
        if (reportsEmpty) {
            while (frame.left < s.size() && !s[frame.left].empty) ++frame.left;
        }
        size_t k = frame.left;
        while (k < s.size() && (s[k].modem & TIOCM_RTS) != 0 && s[k].tx == s[last].tx) ++k;
        if (k < s.size() && (s[k].modem & TIOCM_RTS) == 0 && frame.left < s.size()) {
            frame.fell = k;
            frame.drainMinMs = (s[k - 1].us - s[frame.left].us) / 1000.0;
            frame.drainMaxMs = (s[k].endUs - s[frame.left - 1].us) / 1000.0;
        }
        frames.push_back(frame);
        i = std::max(j, k);
    }
    return frames;
}

void PrintTo(const Device *device, std::ostream *out) { *out << device->label; }

class ModemLines : public ::testing::TestWithParam<const Device *> {};

TEST_P(ModemLines, FollowEveryFrameAndTheOpenAndClose) {
    const Device &device = *GetParam();
    REQUIRE_DEVICE(device);
    Partner partner(device, std::chrono::milliseconds(device.turnaroundMs));
    Monitor monitor(device);
    ASSERT_GE(monitor.fd(), 0) << std::strerror(errno);
    // Our own open raised both lines: take them down, the driver's open
    // must raise them.
    int both = TIOCM_DTR | TIOCM_RTS;
    ASSERT_EQ(::ioctl(monitor.fd(), TIOCMBIC, &both), 0);
    LineSampler sampler(monitor.fd());
    LogRecorder log;
    Instance driver;

    ASSERT_TRUE(driver.Open(device));
    const int64_t openedUs = NowUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t firstSendUs = NowUs();
    Gate word = driver.MakeGate("0112");
    Gate bit = driver.MakeGate("0112B3", TCLINK_GATE_DIGITAL);
    Gate table = driver.MakeGate("01XRS");
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(driver.Read(word), 0);
        EXPECT_EQ(driver.Write(word, static_cast<int16_t>(100 + round)), 0);
        EXPECT_EQ(driver.Write(bit, 1), 0);
        EXPECT_EQ(driver.Read(table), 0);
    }
    // Every frame sent has been answered: nothing is on its way any more.
    const int64_t lastReplyUs = NowUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t closingUs = NowUs();
    EXPECT_EQ(driver.Close(), 0);
    const int64_t closedUs = NowUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sampler.Stop();
    const std::vector<Sample> &s = sampler.samples();
    ASSERT_GT(s.size(), 100u);
    if (const char *dump = std::getenv("TCLINK_UART_SAMPLES")) {
        std::ofstream out(std::string(dump) + "-" + device.label);
        for (const Sample &sample : s) {
            out << sample.us << " " << sample.modem << " " << sample.tx << " " << sample.empty
                << " " << sample.endUs - sample.us << "\n";
        }
    }

    // On after the open, DTR on throughout.
    int seenAfterOpen = 0;
    for (const Sample &sample : s) {
        if (sample.us > openedUs && sample.endUs < firstSendUs) {
            ++seenAfterOpen;
            EXPECT_EQ(sample.modem & both, both) << "after the open, at " << sample.us;
        }
        if (sample.us > openedUs && sample.endUs < closingUs) {
            ASSERT_NE(sample.modem & TIOCM_DTR, 0) << "DTR fell while open, at " << sample.us;
        }
    }
    EXPECT_GT(seenAfterOpen, 0);

    const std::vector<std::string> requests = partner.Frames(sim::Direction::kIn);
    const std::vector<FrameTiming> frames = Frames(s, device.reportsEmpty, firstSendUs);
    ASSERT_EQ(frames.size(), requests.size()) << "bursts of sent bytes against frames received";
    // RTS low again only after the hold; more than a second would be a stuck drain.
    const double longestDrainMs = device.reportsEmpty ? 1000.0 : 2000.0;
    std::vector<double> drains;
    int inconclusive = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
        const FrameTiming &frame = frames[n];
        if (frame.conclusive) {
            EXPECT_TRUE(frame.raisedFirst) << "frame " << n << " went out with RTS low";
        } else {
            ++inconclusive;
        }
        ASSERT_NE(frame.fell, 0u) << "RTS stayed high after frame " << n;
        EXPECT_LT(s[frame.fell].us, lastReplyUs) << "frame " << n;
        if (n + 1 < frames.size()) {
            EXPECT_LT(frame.fell, frames[n + 1].firstSent) << "RTS high between frames " << n;
        }
        EXPECT_GE(frame.drainMaxMs, 15.0) << "RTS fell too soon after frame " << n;
        EXPECT_LE(frame.drainMinMs, longestDrainMs) << "frame " << n;
        drains.push_back((frame.drainMinMs + frame.drainMaxMs) / 2);
    }
    // Both lines off after the close, although the monitor still holds the
    // device: the driver drops them when it gives the port up.
    bool dtrAfterClose = false;
    for (const Sample &sample : s) {
        if (sample.us > closedUs + 1000) {
            EXPECT_EQ(sample.modem & TIOCM_RTS, 0) << "RTS on after the close";
            EXPECT_EQ(sample.modem & TIOCM_DTR, 0) << "DTR on after the close";
            dtrAfterClose = (sample.modem & TIOCM_DTR) != 0;
        }
    }
    Report("%s DTR after the driver's close, another descriptor still open: %s", device.label,
           dtrAfterClose ? "on" : "off");

    for (const std::string &line : log.Texts()) {
        EXPECT_EQ(line.find("EscapeCommFunction() failed"), std::string::npos) << line;
        EXPECT_EQ(line.find("ClearCommError() failed"), std::string::npos) << line;
    }
    std::sort(drains.begin(), drains.end());
    std::vector<double> periods;
    for (size_t n = 1; n < s.size(); ++n) periods.push_back((s[n].us - s[n - 1].us) / 1000.0);
    Report("%s modem lines sampled every %.2f ms (median)", device.label, Median(periods));
    Report(
        "%s RTS: on after the open, raised before each of %zu frames (%d too coarsely sampled "
        "to tell), low between frames and after the close; DTR on while open",
        device.label, frames.size(), inconclusive);
    Report(
        "%s drain (last byte gone to RTS low, middle of each frame's sampled bounds): "
        "median %.1f ms, min %.1f ms, max %.1f ms%s",
        device.label, Median(drains), drains.front(), drains.back(),
        device.reportsEmpty ? "" : " (never reports an empty transmitter: waits its deadline)");
}

INSTANTIATE_TEST_SUITE_P(Devices, ModemLines, ::testing::Values(&kUart, &kFt232), DeviceName);

// After the driver's close, with no other descriptor open, the UART holds
// DTR and RTS low.
TEST(ModemLinesAfterClose, AreLowInThe16550) {
    REQUIRE_DEVICE(kUart);
    const unsigned base = UartBase(kUart);
    {
        Instance driver;
        ASSERT_TRUE(driver.Open(kUart));
        UartRegisters uart(base);
        EXPECT_EQ(uart.Get(UartRegisters::kModemControl) & 0x03, 0x03);
    }
    UartRegisters uart(base);
    const uint8_t modemControl = uart.Get(UartRegisters::kModemControl);
    EXPECT_EQ(modemControl & 0x03, 0) << "MCR 0x" << std::hex << int{modemControl};
    Report("16550 after the close: MCR 0x%02X (DTR and RTS off)", modemControl);
}

// ---------------------------------------------------------------------------
// Whole transactions, their frames on the relay's log.

// The bytes the relay passed from one side, in order.
std::string RelayedFrom(const std::string &side) {
    const char *path = std::getenv("TCLINK_RELAY_LOG");
    std::string bytes;
    if (path == nullptr) return bytes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string stamp, from, to, hex;
        if (!(fields >> stamp >> from >> to >> hex) || from != side) continue;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
    }
    return bytes;
}

class Transactions : public ::testing::TestWithParam<const Device *> {};

TEST_P(Transactions, CompleteWithTheirFramesOnTheWire) {
    const Device &device = *GetParam();
    REQUIRE_DEVICE(device);
    Partner partner(device);
    partner->Set(1, "P12", 250);
    partner->Set(1, "RS", 321);
    const size_t relayedBefore = RelayedFrom(device.relaySide).size();
    LogRecorder log;
    Instance driver;
    ASSERT_TRUE(driver.Open(device));

    Gate word = driver.MakeGate("0112");
    Gate bit = driver.MakeGate("0112B3", TCLINK_GATE_DIGITAL);
    Gate table = driver.MakeGate("01XRS");
    ASSERT_EQ(driver.Read(word), 0);
    EXPECT_EQ(word.value(), 250);
    ASSERT_EQ(driver.Write(word, -5), 0);
    EXPECT_EQ(partner->Get(1, "P12"), -5);
    ASSERT_EQ(driver.Write(word, 0), 0);
    ASSERT_EQ(driver.Write(bit, 1), 0);
    EXPECT_EQ(partner->Get(1, "P12"), 8);
    ASSERT_EQ(driver.Read(table), 0);
    EXPECT_EQ(table.value(), 321);
    EXPECT_EQ(driver.Close(), 0);

    for (const std::string &line : log.Texts()) {
        EXPECT_EQ(line.find("EscapeCommFunction() failed"), std::string::npos) << line;
        EXPECT_EQ(line.find("ClearCommError() failed"), std::string::npos) << line;
    }
    const std::vector<std::string> requests = partner.Frames(sim::Direction::kIn);
    EXPECT_EQ(requests.size(), 6u);  // the bit write reads the word first
    if (std::getenv("TCLINK_RELAY_LOG") == nullptr) return;
    // The relay's log lags the machine by the time a byte takes through it.
    std::string relayed;
    for (int tries = 0; tries < 50; ++tries) {
        relayed = RelayedFrom(device.relaySide).substr(relayedBefore);
        std::string joined;
        for (const std::string &frame : requests) joined += frame;
        if (relayed == joined) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string joined;
    for (const std::string &frame : requests) joined += frame;
    EXPECT_EQ(sim::Printable(relayed), sim::Printable(joined));
    Report(
        "%s transactions: word read, word writes, bit write, table read; %zu frames on the "
        "relay's log byte for byte",
        device.label, requests.size());
}

INSTANTIATE_TEST_SUITE_P(Devices, Transactions, ::testing::Values(&kUart, &kFt232), DeviceName);

// ---------------------------------------------------------------------------
// Exclusive open.

class ExclusiveOpen : public ::testing::TestWithParam<const Device *> {};

TEST_P(ExclusiveOpen, KeepsOutASecondInstanceAndASecondProcess) {
    const Device &device = *GetParam();
    REQUIRE_DEVICE(device);
    Instance first;
    ASSERT_TRUE(first.Open(device));
    {
        LogRecorder log;
        Instance second;
        EXPECT_FALSE(second.Open(device));
        EXPECT_TRUE(log.Contains("TCLINK> ColdStart() error opening COM port"));
    }
    EXPECT_EXIT(ExitWithResultOf([&] {
                    Instance other;
                    EXPECT_FALSE(other.Open(device));
                }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(first.Close(), 0);
    Instance after;
    EXPECT_TRUE(after.Open(device));
    Report(
        "%s exclusive open: a second instance and a second process refused while open, "
        "opened after the close",
        device.label);
}

INSTANTIATE_TEST_SUITE_P(Devices, ExclusiveOpen, ::testing::Values(&kUart, &kFt232), DeviceName);

// ---------------------------------------------------------------------------
// Low latency on the USB adapter: the adapter's latency timer is its own
// batching delay for received bytes.

const char kLatencyTimer[] = "/sys/class/tty/ttyUSB0/device/latency_timer";

int LatencyTimer() {
    std::ifstream in(kLatencyTimer);
    int value = -1;
    in >> value;
    return value;
}

TEST(LowLatency, SetsTheFt232LatencyTimerWhileOpen) {
    REQUIRE_DEVICE(kFt232);
    // The adapters' usual 16 ms, whatever the emulation starts with.
    { std::ofstream(kLatencyTimer) << 16 << std::endl; }
    const int before = LatencyTimer();
    ASSERT_EQ(before, 16);
    int during = -1;
    {
        Instance driver;
        ASSERT_TRUE(driver.Open(kFt232));
        during = LatencyTimer();
        EXPECT_EQ(during, 1);
    }
    const int after = LatencyTimer();
    EXPECT_EQ(after, before);
    Report("FT232 latency_timer: %d ms before the open, %d ms while open, %d ms after the close",
           before, during, after);
}

// ---------------------------------------------------------------------------
// A figure: the time of one word read, as a host sees it. The emulated
// devices pass bytes without the line's pacing.

class ReadTime : public ::testing::TestWithParam<const Device *> {};

TEST_P(ReadTime, IsMeasured) {
    const Device &device = *GetParam();
    REQUIRE_DEVICE(device);
    Partner partner(device);
    Instance driver;
    ASSERT_TRUE(driver.Open(device));
    Gate word = driver.MakeGate("0112");
    std::vector<double> times;
    const char *count = std::getenv("TCLINK_UART_READS");
    const int reads = count != nullptr ? std::atoi(count) : 50;
    for (int n = 0; n < reads; ++n) {
        const int64_t start = NowUs();
        ASSERT_EQ(driver.Read(word), 0);
        times.push_back((NowUs() - start) / 1000.0);
    }
    std::sort(times.begin(), times.end());
    Report("%s word read: median %.2f ms over %d reads (min %.2f, max %.2f)", device.label,
           Median(times), reads, times.front(), times.back());
    Report("figure read_median_ms %s %.3f", device.label, Median(times));
    Report("figure reads %d", reads);
}

INSTANTIATE_TEST_SUITE_P(Devices, ReadTime, ::testing::Values(&kUart, &kFt232), DeviceName);

}  // namespace
}  // namespace tclink::testing

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new tclink::testing::MachineEnvironment);
    return RUN_ALL_TESTS();
}
