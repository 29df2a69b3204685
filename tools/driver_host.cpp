// Loading the driver, calling DrvMain and collecting its log lines.
#include "driver_host.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "exit_status.h"
#include "hmirun.h"
#include "wire_trace.h"

#ifndef TCLINK_TOOL_LIBDIR
#define TCLINK_TOOL_LIBDIR "../lib"
#endif

namespace tclink::tool {
namespace {

constexpr char kLibraryName[] = "libtclink32.so";
constexpr char kLinePrefix[] = "TCLINK> ";

void SinkTrampoline(void *context, int level, const char *line) {
    static_cast<DriverLog *>(context)->Receive(level, line);
}

std::string ExecutableDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = '\0';
    std::string path(buffer);
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<std::string> Candidates() {
    const std::string dir = ExecutableDirectory();
    return {
        dir + "/../" + kLibraryName,                          // build tree
        dir + "/" + TCLINK_TOOL_LIBDIR + "/" + kLibraryName,  // install prefix
        dir + "/" + kLibraryName,
        kLibraryName,  // the dynamic loader's own search
    };
}

// A line that closes one attempt of a read or write: the ones with the
// attempt number, and the controller's undefined-command line.
bool EndsAttempt(const std::string &text) {
    static const std::regex kRetry(R"(retry \d+$)");
    return std::regex_search(text, kRetry) ||
           text.find("Undefined error for PLC") != std::string::npos;
}

bool IsStatusLine(const std::string &text) {
    return text.find(", ret val is ") != std::string::npos;
}

// Modem-line and drain complaints of Send: a line without RTS (a
// pseudo-terminal, a USB adapter without it) logs them on every frame, and
// they are never why an exchange failed.
bool IsLineControlNoise(const std::string &text) {
    return text.find("Send() EscapeCommFunction() failed") != std::string::npos ||
           text.find("Send() ClearCommError() failed") != std::string::npos;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The reason in the lines of one failed read or write (status lines and
// line-control complaints removed).
std::string ReasonOf(const std::vector<std::string> &texts) {
    if (texts.empty()) return {};
    size_t lastEnd = texts.size();
    for (size_t i = texts.size(); i-- > 0;) {
        if (EndsAttempt(texts[i])) {
            lastEnd = i;
            break;
        }
    }
    // No attempt was made: the refusal is the one line (not readable,
    // not writable, no value in the reply).
    if (lastEnd == texts.size()) return Reason(texts.front());
    if (lastEnd + 1 < texts.size()) {
        const std::string &after = texts[lastEnd + 1];
        if (after.find("WORD read for bit write") != std::string::npos) {
            std::vector<std::string> inner(texts.begin(),
                                           texts.begin() + static_cast<long>(lastEnd) + 1);
            return "the read of the word for the bit write failed: " + ReasonOf(inner);
        }
        return Reason(after);
    }
    // The attempt's own line is more telling than the wrapper around it.
    const std::string &end = texts[lastEnd];
    if (lastEnd > 0) {
        const std::string &before = texts[lastEnd - 1];
        if (end.find("Read reply error retry") != std::string::npos &&
            StartsWith(before, "TCLINK> Receive()")) {
            return Reason(before);
        }
        if (end.find("Send request error retry") != std::string::npos &&
            StartsWith(before, "TCLINK> Send()")) {
            return Reason(before);
        }
    }
    return Reason(end);
}

}  // namespace

// --- DriverLog

DriverLog &DriverLog::Instance() {
    static DriverLog log;
    return log;
}

DriverLog::DriverLog() {
    // Every line reaches the sink; the sink decides what is shown.
    hmirun_set_level(HMIRUN_LEVEL_TRACE);
    hmirun_set_sink(SinkTrampoline, this);
}

void DriverLog::SetShownLevel(int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    shownLevel_ = level;
}

int DriverLog::ShownLevel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shownLevel_;
}

void DriverLog::Hold(bool hold) {
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = hold;
        if (!hold) pending.swap(held_);
    }
    for (const auto &line : pending) std::fprintf(stderr, "%s\n", line.c_str());
}

std::vector<std::string> DriverLog::TakeHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(held_);
    return lines;
}

void DriverLog::Show(const std::string &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold_) {
        held_.push_back(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// The driver logs on the thread that called it, so each thread collects
// the lines of its own call: lines of instances polled by other threads
// never explain this one's failure.
namespace {
thread_local std::vector<LogLine> t_callLines;
}  // namespace

void DriverLog::BeginCall() { t_callLines.clear(); }

std::vector<LogLine> DriverLog::EndCall() {
    std::vector<LogLine> lines;
    lines.swap(t_callLines);
    return lines;
}

void DriverLog::Receive(int level, const char *line) {
    if (watcher_ != nullptr) watcher_(line);
    std::string note;
    const bool traced = WireTraceNote(line, &note);
    t_callLines.push_back({level, line});
    std::lock_guard<std::mutex> lock(mutex_);
    // With --trace, the driver's words on a rejected reply or a retry stand
    // among the frames.
    if (traced && (level > shownLevel_ || shownLevel_ < kLevelTrace) && shownLevel_ != kLevelNone) {
        if (hold_) {
            held_.push_back(note);
        } else {
            std::fprintf(stderr, "%s\n", note.c_str());
        }
        return;
    }
    // Warnings and below are shown at the default level; the information
    // line of GetDrvInfo, like the trace, only with the trace level.
    if (level > shownLevel_ || (level < kLevelWarning && shownLevel_ < kLevelTrace)) return;
    // A missing initialisation file is the usual case (the defaults serve):
    // worth a word only with -v.
    if (shownLevel_ < kLevelTrace && std::strstr(line, "no initfile found") != nullptr) return;
    if (hold_) {
        held_.emplace_back(line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

std::string Reason(const std::string &line) {
    static const std::regex kStep(R"(^[A-Za-z]+\(\) *,? *)");
    std::string text = line;
    if (text.compare(0, sizeof kLinePrefix - 1, kLinePrefix) == 0) {
        text.erase(0, sizeof kLinePrefix - 1);
    }
    return std::regex_replace(text, kStep, "", std::regex_constants::format_first_only);
}

std::string FailureReason(const std::vector<LogLine> &lines) {
    std::vector<std::string> texts;
    for (const auto &line : lines) {
        if (!IsStatusLine(line.text) && !IsLineControlNoise(line.text)) texts.push_back(line.text);
    }
    return ReasonOf(texts);
}

// --- Driver

std::unique_ptr<Driver> Driver::Load(const std::string &explicitPath) {
    std::vector<std::string> candidates;
    const char *fromEnvironment = std::getenv("TCLINK_DRIVER");
    if (!explicitPath.empty()) {
        candidates.push_back(explicitPath);
    } else if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        candidates.emplace_back(fromEnvironment);
    } else {
        candidates = Candidates();
    }
    DriverLog::Instance();  // the sink is in place before the driver logs
    std::string lastError;
    for (const auto &path : candidates) {
        bool named = path.find('/') != std::string::npos;
        if (named && ::access(path.c_str(), F_OK) != 0 && candidates.size() > 1) continue;
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            lastError = ::dlerror();
            continue;
        }
        void *symbol = ::dlsym(handle, "DrvMain");
        if (symbol == nullptr) {
            ::dlclose(handle);
            throw Failure(
                kExitDriver,
                fmt::format("the library {} is not the driver: it exports no DrvMain", path));
        }
        int32_t (*entry)(DriverRequest *) = nullptr;
        std::memcpy(&entry, &symbol, sizeof entry);
        // Where the loader found it, for the person reading the output.
        Dl_info where{};
        char resolved[PATH_MAX];
        std::string shown = path;
        if (::dladdr(symbol, &where) != 0 && where.dli_fname != nullptr) shown = where.dli_fname;
        if (::realpath(shown.c_str(), resolved) != nullptr) shown = resolved;
        return std::unique_ptr<Driver>(new Driver(handle, shown, entry));
    }
    if (candidates.size() == 1) {
        throw Failure(kExitDriver,
                      fmt::format("cannot load the driver {}: {}", candidates.front(), lastError));
    }
    throw Failure(kExitDriver,
                  fmt::format("cannot find the driver {} next to the tool or in the library path; "
                              "name it with --driver or TCLINK_DRIVER",
                              kLibraryName));
}

Driver::Driver(void *handle, std::string path, int32_t (*entry)(DriverRequest *))
    : handle_(handle), path_(std::move(path)), entry_(entry) {}

Driver::~Driver() { ::dlclose(handle_); }

DriverAnswer Driver::Call(DriverRequest &request) {
    DriverLog &log = DriverLog::Instance();
    log.BeginCall();
    DriverAnswer answer;
    answer.status = entry_(&request);
    answer.lines = log.EndCall();
    return answer;
}

DriverInfo Driver::Info() {
    DriverInfo info{};
    DriverRequest request{};
    request.operation = TCLINK_OP_GET_DRV_INFO;
    request.params = &info;
    DriverAnswer answer = Call(request);
    if (answer.status != TCLINK_STATUS_DONE || info.model == nullptr || info.banner == nullptr) {
        throw Failure(kExitDriver, fmt::format("the driver gave no driver information (status {})",
                                               answer.status));
    }
    return info;
}

DriverAnswer Driver::ParseGate(const std::string &text, Gate &gate) {
    gate.text = text;
    auto parseAs = [&](uint32_t gateType) {
        AddressRecord record{};
        record.text = gate.text.c_str();
        record.gateType = gateType;
        record.address.bit = -1;
        DriverRequest request{};
        request.operation = TCLINK_OP_SINGLE_ADDRESS_PARSER;
        request.params = &record;
        DriverAnswer answer = Call(request);
        gate.address = record.address;
        return answer;
    };
    DriverAnswer answer = parseAs(TCLINK_GATE_ANALOG16);
    // A refused word gate whose address came out with a bit number is a
    // bit address: the driver takes it on a DIGITAL gate.
    if (answer.status == TCLINK_STATUS_REFUSED && gate.address.bit >= 0 &&
        gate.address.width == 1) {
        answer = parseAs(TCLINK_GATE_DIGITAL);
    }
    return answer;
}

// --- Instance

Instance::Instance(Driver &driver, uint32_t stateSize)
    : driver_(driver),
      area_((std::max<size_t>(stateSize, sizeof(DriverState)) + sizeof(uint64_t) - 1) /
                sizeof(uint64_t),
            0) {}

Instance::~Instance() { End(); }

bool Instance::Start(const LineSettings &settings, std::vector<LogLine> *lines) {
    StartParams params{};
    std::snprintf(params.name, sizeof params.name, "%s", settings.port.c_str());
    params.openPort = 1;
    params.timeout = settings.timeoutUnits;
    params.baud = settings.baud;
    params.dataBits = settings.dataBits;
    params.stopBits = settings.stopBits;
    params.parity = settings.parity;
    instance_ = settings.instance;
    DriverRequest request{};
    request.state = reinterpret_cast<DriverState *>(area_.data());
    request.operation = TCLINK_OP_COLD_START;
    request.instance = instance_;
    request.params = &params;
    DriverAnswer answer = driver_.Call(request);
    if (answer.status != TCLINK_STATUS_DONE) {
        throw Failure(
            kExitDriver,
            fmt::format("the driver could not install an instance (status {})", answer.status));
    }
    started_ = true;
    bool opened = true;
    for (const auto &line : answer.lines) {
        if (line.text.find("error opening COM port") != std::string::npos) opened = false;
    }
    if (lines != nullptr) *lines = std::move(answer.lines);
    return opened;
}

DriverAnswer Instance::Transfer(uint32_t operation, const Gate &gate, uint16_t *value) {
    ValueCell cell{};
    cell.value = *value;
    GateRecord record{};
    record.text = gate.text.c_str();
    record.address = gate.address;
    record.cell = &cell;
    DriverRequest request{};
    request.state = reinterpret_cast<DriverState *>(area_.data());
    request.operation = operation;
    request.instance = instance_;
    request.params = &record;
    DriverAnswer answer = driver_.Call(request);
    *value = cell.value;
    return answer;
}

DriverAnswer Instance::Read(const Gate &gate, uint16_t *value) {
    return Transfer(TCLINK_OP_SINGLE_READ, gate, value);
}

DriverAnswer Instance::Write(const Gate &gate, uint16_t value) {
    return Transfer(TCLINK_OP_SINGLE_WRITE, gate, &value);
}

void Instance::End() {
    if (!started_) return;
    started_ = false;
    // CloseCom releases the port; EndDrv would end every instance of the
    // library, which is the host's business at its own shutdown only.
    DriverRequest request{};
    request.state = reinterpret_cast<DriverState *>(area_.data());
    request.operation = TCLINK_OP_CLOSE_COM;
    request.instance = instance_;
    driver_.Call(request);
}

}  // namespace tclink::tool
