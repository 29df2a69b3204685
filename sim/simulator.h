// A serial line with simulated temperature controllers on it.
//
// The simulator plays the controller side of the host-link protocol on a
// pseudo-terminal (or a real serial port): it reads request frames, answers
// them from a model of each unit, can inject faults into the replies, paces
// the replies at the line's speed and keeps a transcript of every frame.
//
//   tclink::sim::Simulator sim;
//   sim.AddUnit(1);
//   std::string path = sim.OpenPty();   // the driver opens this device
//   sim.Start();                        // serve on a background thread
//   ...
//   sim.WaitForRequests(3, std::chrono::seconds(5));
//   for (const auto& e : sim.Transcript()) ...
//
// Every method may be called from any thread while the line is served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim_codec.h"
#include "sim_faults.h"
#include "sim_model.h"

namespace tclink::sim {

struct LineTiming {
    int baud = 9600;
    int dataBits = 7;
    char parity = 'E';  // 'N', 'E' or 'O'
    int stopBits = 2;
    bool pace = false;                        // hold each reply byte for its time on the line
    std::chrono::microseconds turnaround{0};  // pause before each reply

    // "7E2", "8N1", ...; throws std::invalid_argument.
    void SetFormat(std::string_view format);
    std::string Format() const;
    int BitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    std::chrono::nanoseconds CharTime() const {
        return std::chrono::nanoseconds(1000000000LL * BitsPerChar() / baud);
    }
};

struct Options {
    LineTiming timing;
    std::chrono::milliseconds restartTime{1000};
    std::uint64_t seed = 1;
    std::string transcriptPath;               // "" none, "-" standard error
    std::size_t transcriptCapacity = 100000;  // entries kept in memory
};

enum class Direction { kIn, kOut };

struct TranscriptEntry {
    Direction direction = Direction::kIn;
    Clock::time_point start;  // first byte (for input: when the line was complete)
    Clock::time_point end;    // last byte
    std::string bytes;        // exactly as on the wire
    std::string note;         // how the line was taken or which faults acted
};

// Bytes made readable: control and non-ASCII bytes as <CR>, <LF>, <NUL>
// or <hex>, and "<" as <3C>.
std::string Printable(std::string_view bytes);

class Simulator {
public:
    explicit Simulator(Options options = {});
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // --- The line. These throw std::system_error when the system refuses.
    // Creates a pseudo-terminal pair and returns the path of its slave side.
    std::string OpenPty();
    // Serves a serial device instead, set to the timing's speed and format.
    void AttachDevice(const std::string &path);
    // A symbolic link at `path` to the device; it follows a reconnect and is
    // removed with the simulator.
    void CreateLink(const std::string &path);
    // The link `name` in directory `dir` (e.g. the directory of short port
    // names the driver looks in); returns its path.
    std::string CreateLink(const std::string &dir, const std::string &name);
    std::string DevicePath() const;
    std::string LinkPath() const;
    void Start();  // serve on a background thread
    void Stop();   // stop serving; the line stays open
    // Device loss: stops serving and closes the line while the host may still
    // hold the device open. ReconnectLine brings up a new line (a new device
    // path for a pseudo-terminal; the link follows) and serves it.
    void DisconnectLine();
    std::string ReconnectLine();
    bool Serving() const { return serving_; }
    // On a pseudo-terminal, stay silent when the host has set another speed or
    // number of stop bits than the simulator's (the two things a
    // pseudo-terminal keeps), as a real line would garble the request.
    void SetCheckHostLine(bool check);

    // --- The units. Item names as in Item::Parse; unknown units or items
    // throw std::invalid_argument.
    void AddUnit(int unit);
    void RemoveUnit(int unit);
    void Set(int unit, std::string_view item, int value, int group = 0);
    void SetRaw(int unit, std::string_view item, std::string_view data);
    void SetText(int unit, std::string_view item, std::string_view text);
    std::optional<int> Get(int unit, std::string_view item, int group = 0) const;
    std::string GetRaw(int unit, std::string_view item) const;
    void SetReadOnly(int unit, std::string_view item, bool readOnly = true);
    void SetDefined(int unit, std::string_view item, bool defined);
    unsigned Writes(int unit, std::string_view item) const;
    void SetProcess(int unit, std::string_view pv, std::string_view sp, double ratePerSecond);
    void SetRestartTime(std::chrono::milliseconds t);
    bool Restarting(int unit) const;
    // Any other change to the model, under the simulator's lock.
    void Edit(const std::function<void(Model &)> &change);

    void SetTiming(const LineTiming &timing);
    LineTiming Timing() const;

    // --- Faults.
    void AddFault(const Fault &fault);
    void AddFault(std::string_view text);  // Fault::Parse form
    void ClearFaults();
    void Seed(std::uint64_t seed);

    // --- Transcript and waiting.
    // Also writes each entry to `path` ("-": standard error; "": nowhere).
    void SetTranscriptFile(const std::string &path);
    std::vector<TranscriptEntry> Transcript() const;
    void ClearTranscript();
    std::string FormatEntry(const TranscriptEntry &entry) const;
    // Request lines handled so far (answered or not).
    std::size_t Requests() const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Transcript entries recorded so far (ClearTranscript resets the count).
    bool WaitForTranscript(std::size_t entries, std::chrono::milliseconds timeout) const;

    // Handles one request line as if it had come from the line, without the
    // line: the transcript and the count see it, no pause is taken.
    Shaped Exchange(std::string_view line);

    // The whole state in configuration-file form.
    std::string Dump() const;

private:
    void Serve();
    void Feed(std::string &pending, char c);
    void HandleLine(const std::string &line);
    Shaped Process(std::string_view line, Clock::time_point now, LineTiming *timing);
    void Record(TranscriptEntry entry);
    bool WaitUntil(Clock::time_point deadline);
    bool WriteAll(const char *data, std::size_t size);
    bool Send(const std::string &bytes, const LineTiming &timing, Clock::time_point *start);
    void CloseLine();
    void Relink();

    // Model, faults, transcript and settings.
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    Model model_;
    FaultPlan faults_;
    std::uint64_t seed_;
    LineTiming timing_;
    std::deque<TranscriptEntry> transcript_;
    std::size_t capacity_;
    std::size_t requests_ = 0;
    std::size_t recorded_ = 0;
    std::string sinkPath_;
    std::FILE *sink_ = nullptr;
    const Clock::time_point origin_ = Clock::now();

    // The line; changed only by the controlling thread while not serving.
    mutable std::mutex lineMu_;
    int fd_ = -1;       // pty master or device
    int slaveFd_ = -1;  // kept open so that the pty never hangs up
    bool checkHostLine_ = false;
    // Why the host's line cannot carry the simulator's frames, "" when it can.
    std::string HostLineMismatch();
    bool isPty_ = false;
    std::string device_;
    std::string link_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> serving_{false};
    std::thread thread_;
};

}  // namespace tclink::sim
