// The driver as an HMI runtime sees it: libtclink32.so loaded with dlopen,
// its one export DrvMain, and the log lines it writes through err@HMIRUN.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver_records.h"

namespace tclink::tool {

// Levels of the driver's log lines.
constexpr int kLevelInfo = 8;
constexpr int kLevelWarning = 32;
constexpr int kLevelTrace = 64;
constexpr int kLevelNone = 0;

struct LogLine {
    int level = 0;
    std::string text;  // as the driver wrote it, "TCLINK> " included
};

// Receives every line the driver logs. It keeps the lines of the call in
// progress (per thread), so that a refusal or failure can be explained with
// the driver's own words, and shows the lines up to the chosen level on
// standard error, or hands them to a holder (the live table) that prints
// them itself.
class DriverLog {
public:
    static DriverLog &Instance();

    void SetShownLevel(int level);
    int ShownLevel() const;

    // While held, shown lines queue up until TakeHeld().
    void Hold(bool hold);
    std::vector<std::string> TakeHeld();

    // A line of the tool's own among the driver's: printed on standard
    // error, or held with them while held.
    void Show(const std::string &line);

    void BeginCall();
    std::vector<LogLine> EndCall();

    void Receive(int level, const char *line);

    // Sees every line as it comes, before it is kept or shown (null: none).
    void SetWatcher(void (*watcher)(const char *line)) { watcher_ = watcher; }

private:
    void (*watcher_)(const char *line) = nullptr;
    DriverLog();
    mutable std::mutex mutex_;
    int shownLevel_ = kLevelWarning;
    bool hold_ = false;
    std::vector<std::string> held_;
};

// The line without its "TCLINK> " prefix and its step name ("Parse() ").
std::string Reason(const std::string &line);

// The driver's line that best explains a failed read or write: the first
// line of the last attempt, or the line logged after the attempts; empty
// when the driver logged nothing but its status line.
std::string FailureReason(const std::vector<LogLine> &lines);

struct LineSettings {
    std::string port;   // the name the driver is given
    std::string shown;  // the name the user gave (a device path the driver cannot hold)
    uint16_t baud = 0;
    uint16_t dataBits = 0;
    uint16_t stopBits = 0;      // 0 one, 1 one and a half, 2 two
    uint16_t parity = 0;        // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint32_t timeoutUnits = 0;  // reply time-out in 10 ms units
    uint32_t instance = 0;
    bool trace = false;  // show the frames on the line (--trace)
};

struct DriverAnswer {
    int32_t status = 0;
    std::vector<LogLine> lines;
};

// A gate as the host keeps it after the parse.
struct Gate {
    std::string text;
    GateAddress address{};
    bool IsBit() const { return address.bit >= 0; }
    bool IsHex() const { return (address.flags & TCLINK_FLAG_HEX) != 0; }
    bool HasStatus() const { return (address.flags & TCLINK_FLAG_STATUS) != 0; }
};

class Driver {
public:
    // Loads the library: `explicitPath` if given, else TCLINK_DRIVER, else
    // next to the tool in the build tree or the install prefix, else the
    // dynamic loader's search. Throws Failure(kExitDriver).
    static std::unique_ptr<Driver> Load(const std::string &explicitPath);
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    const std::string &Path() const { return path_; }
    DriverAnswer Call(DriverRequest &request);
    DriverInfo Info();

    // Operation 3 for the text: as a word gate first, as a DIGITAL gate when
    // the driver says the address is a bit address.
    DriverAnswer ParseGate(const std::string &text, Gate &gate);

private:
    Driver(void *handle, std::string path, int32_t (*entry)(DriverRequest *));
    void *handle_;
    std::string path_;
    int32_t (*entry_)(DriverRequest *);
};

// One installed driver instance with its own work area and port.
class Instance {
public:
    Instance(Driver &driver, uint32_t stateSize);
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // ColdStart with the port opened; true when the driver opened the port.
    bool Start(const LineSettings &settings, std::vector<LogLine> *lines);
    DriverAnswer Read(const Gate &gate, uint16_t *value);
    DriverAnswer Write(const Gate &gate, uint16_t value);
    void End();

private:
    DriverAnswer Transfer(uint32_t operation, const Gate &gate, uint16_t *value);
    Driver &driver_;
    std::vector<uint64_t> area_;  // the work area, 8-byte aligned
    uint32_t instance_ = 0;
    bool started_ = false;
};

}  // namespace tclink::tool
