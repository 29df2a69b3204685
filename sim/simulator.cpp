/*
 * Serves the simulated controllers over a serial line: a pseudo-terminal or an attached device is
 * set raw with the configured speed and character format, and one thread reads its bytes, cuts
 * them into CR-terminated request lines and has the Model answer each. Every answer passes through
 * the fault set, then waits out the turnaround and any fault delay, and is written at once or
 * paced byte by byte. lineMu_ guards the descriptors, device and link paths and the serving flag;
 * mu_ guards the model, faults, timing and the bounded transcript, and where both are taken
 * lineMu_ comes first. Requests and replies are recorded and counted, and waiters on changed_ wake
 * on each count. Stop writes to a self-pipe, so poll and ppoll in the serving thread return at
 * once.
 */
#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tclink::sim {
namespace {

// A request line longer than this without CR is dropped.
constexpr std::size_t kMaxLine = 128;

// errno is read here, so callers that close a descriptor first save errno and restore it before
// calling, keeping the error of the step that failed.
[[noreturn]] void ThrowErrno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Unlisted rates give 0, which MakeRaw treats as "keep the device's speed" and HostLineMismatch as
// "skip the speed check".
speed_t Speed(int baud) {
    switch (baud) {
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return 0;
    }
}

// Raw mode, so that the line discipline neither echoes nor translates,
// with the speed and character format of the timing.
void MakeRaw(int fd, const LineTiming &t) {
    // cfmakeraw leaves a format of its own, so size, parity and stop bits are cleared before the
    // timing's format is set.
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) ThrowErrno("tcgetattr");
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    tio.c_cflag |= CLOCAL | CREAD;
    switch (t.dataBits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        // Any data bit count other than 5, 6 or 7 gives eight bits.
        default:
            tio.c_cflag |= CS8;
            break;
    }
    // Any parity other than 'N' enables parity; only 'O' adds odd, so 'E' gives even.
    if (t.parity != 'N') tio.c_cflag |= PARENB;
    if (t.parity == 'O') tio.c_cflag |= PARODD;
    if (t.stopBits == 2) tio.c_cflag |= CSTOPB;
    // A read waits for at least one byte, with no inter-byte timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // A rate Speed does not list leaves the speed the device already had.
    if (speed_t s = Speed(t.baud)) {
        cfsetispeed(&tio, s);
        cfsetospeed(&tio, s);
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) ThrowErrno("tcsetattr");
}

// Two uppercase hex digits, e.g. 27 gives "1B".
std::string Hex2(unsigned char c) {
    const char *digits = "0123456789ABCDEF";
    return {digits[c >> 4], digits[c & 15]};
}

}  // namespace

// Everything is checked before any field is assigned, so a bad format leaves the timing unchanged;
// "7E2" gives dataBits 7, parity 'E', stopBits 2.
void LineTiming::SetFormat(std::string_view format) {
    if (format.size() != 3 || format[0] < '5' || format[0] > '8' ||
        (format[1] != 'N' && format[1] != 'E' && format[1] != 'O') ||
        (format[2] != '1' && format[2] != '2')) {
        throw std::invalid_argument("character format like 7E2 or 8N1 expected, not '" +
                                    std::string(format) + "'");
    }
    dataBits = format[0] - '0';
    parity = format[1];
    stopBits = format[2] - '0';
}

std::string LineTiming::Format() const {
    return {static_cast<char>('0' + dataBits), parity, static_cast<char>('0' + stopBits)};
}

// CR, LF and NUL get names, and other control bytes, bytes from 0x7F and '<' itself become hex in
// angle brackets, so a literal '<' cannot pass for a marker: "<\r" gives "<3C><CR>".
std::string Printable(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            out += "<CR>";
        } else if (c == '\n') {
            out += "<LF>";
        } else if (c == 0) {
            out += "<NUL>";
        } else if (c < 0x20 || c >= 0x7F || c == '<') {
            out += "<" + Hex2(c) + ">";
        } else {
            out += ch;
        }
    }
    return out;
}

// faults_ and seed_ start from the same seed, so the seed that Dump prints is the one the fault
// choices came from.
Simulator::Simulator(Options options)
    : faults_(options.seed),
      seed_(options.seed),
      timing_(options.timing),
      capacity_(options.transcriptCapacity) {
    model_.SetRestartTime(options.restartTime);
    // A nonblocking pipe keeps Stop's write from blocking and ends Stop's drain loop once the pipe
    // is empty.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("pipe2");
    SetTranscriptFile(options.transcriptPath);
}

// The thread is stopped before the line it reads is closed; the link is removed only while it is
// still a symlink, so a file put at that path is kept.
Simulator::~Simulator() {
    Stop();
    CloseLine();
    if (!link_.empty()) {
        struct stat st {};
        if (lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link_.c_str());
    }
    close(wake_[0]);
    close(wake_[1]);
    if (sink_ && sink_ != stderr) std::fclose(sink_);
}

// ---------------------------------------------------------------- the line

std::string Simulator::OpenPty() {
    // Refused while serving, because the serving thread uses fd_ without taking lineMu_.
    std::lock_guard<std::mutex> line(lineMu_);
    if (serving_) throw std::logic_error("the line is being served");
    CloseLine();
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) ThrowErrno("posix_openpt");
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        // errno is saved around close so the exception names the failing setup step.
        int e = errno;
        close(master);
        errno = e;
        ThrowErrno("pseudo-terminal setup");
    }
    // The slave stays open in the simulator; HostLineMismatch reads the host's settings through
    // it.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        int e = errno;
        close(master);
        errno = e;
        ThrowErrno(std::string("open ") + name);
    }
    try {
        // Timing() takes mu_ while lineMu_ is held, the lock order used throughout.
        MakeRaw(slave, Timing());
    } catch (...) {
        close(slave);
        close(master);
        throw;
    }
    // A nonblocking master lets Serve's read return EAGAIN instead of blocking when poll reported
    // data that is gone.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fd_ = master;
    slaveFd_ = slave;
    isPty_ = true;
    device_ = name;
    // Each pseudo-terminal may get a new name, so the link is pointed at it again.
    Relink();
    return device_;
}

void Simulator::AttachDevice(const std::string &path) {
    std::lock_guard<std::mutex> line(lineMu_);
    if (serving_) throw std::logic_error("the line is being served");
    CloseLine();
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) ThrowErrno("open " + path);
    try {
        MakeRaw(fd, Timing());
    } catch (...) {
        close(fd);
        throw;
    }
    // Bytes queued before attaching are discarded in both directions.
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    isPty_ = false;
    device_ = path;
    Relink();
}

void Simulator::CreateLink(const std::string &path) {
    std::lock_guard<std::mutex> line(lineMu_);
    link_ = path;
    Relink();
}

std::string Simulator::CreateLink(const std::string &dir, const std::string &name) {
    // ("/tmp", "x") and ("/tmp/", "x") both give "/tmp/x"; an empty dir gives "x".
    std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    CreateLink(path);
    return path;
}

// Called with lineMu_ held. Until both the link path and a device exist it does nothing, so
// CreateLink before opening a line only stores the path; an existing symlink is replaced, anything
// else fails with EEXIST.
void Simulator::Relink() {
    if (link_.empty() || device_.empty()) return;
    struct stat st {};
    if (lstat(link_.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            ThrowErrno(link_ + " exists and is not a link");
        }
        unlink(link_.c_str());
    }
    if (symlink(device_.c_str(), link_.c_str()) != 0) ThrowErrno("symlink " + link_);
}

std::string Simulator::DevicePath() const {
    std::lock_guard<std::mutex> line(lineMu_);
    return device_;
}

std::string Simulator::LinkPath() const {
    std::lock_guard<std::mutex> line(lineMu_);
    return link_;
}

void Simulator::Start() {
    std::lock_guard<std::mutex> line(lineMu_);
    if (serving_) return;
    if (fd_ < 0) throw std::logic_error("no line open");
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Process values are brought up to now before the thread starts answering.
        model_.Advance(Clock::now());
    }
    // serving_ is set only after the thread exists, so a throw from std::thread leaves it false.
    stop_ = false;
    thread_ = std::thread(&Simulator::Serve, this);
    serving_ = true;
}

void Simulator::Stop() {
    std::lock_guard<std::mutex> line(lineMu_);
    if (!serving_) return;
    stop_ = true;
    char b = 1;
    if (write(wake_[1], &b, 1) < 0) {
        // The pipe is full, so the thread is woken already.
    }
    // The thread is joined before the wake pipe is drained; a byte left in the pipe would make the
    // next thread's poll and ppoll return without waiting.
    thread_.join();
    serving_ = false;
    char drain[64];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
}

// Called with lineMu_ held, or from the destructor after Stop.
void Simulator::CloseLine() {
    if (slaveFd_ >= 0) close(slaveFd_);
    if (fd_ >= 0) close(fd_);
    slaveFd_ = fd_ = -1;
}

void Simulator::DisconnectLine() {
    // Stop takes lineMu_ itself, so it runs before the lock here.
    Stop();
    std::lock_guard<std::mutex> line(lineMu_);
    CloseLine();
}

// Reopens the same kind of line: a pseudo-terminal gets a fresh device and the link follows it,
// while a device path is opened again. The path is copied under the lock because OpenPty and
// AttachDevice lock for themselves.
std::string Simulator::ReconnectLine() {
    Stop();
    std::string path;
    bool pty;
    {
        std::lock_guard<std::mutex> line(lineMu_);
        path = device_;
        pty = isPty_;
    }
    if (pty) {
        path = OpenPty();
    } else {
        AttachDevice(path);
    }
    Start();
    return path;
}

// ----------------------------------------------------------------- serving

void Simulator::Serve() {
    // pending outlives each read, so a request split across reads is joined.
    std::string pending;
    char buf[256];
    while (!stop_) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int rc = poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is left undrained here; the loop condition decides, and Stop drains after
        // joining.
        if (fds[1].revents) continue;  // stop_ decides
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                for (ssize_t i = 0; i < n && !stop_; ++i) Feed(pending, buf[i]);
                continue;
            }
            // Only EAGAIN and EINTR retry at once; end of file, other errors and hang-up without
            // data reach the wait below.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        }
        // Hang-up or error on a device: wait a little rather than spin.
        WaitUntil(Clock::now() + std::chrono::milliseconds(100));
    }
}

// The CR stays in the line handed on. Once 128 bytes gather without a CR they are recorded as
// dropped, and the next byte starts a fresh line.
void Simulator::Feed(std::string &pending, char c) {
    pending += c;
    if (c == '\r') {
        std::string line;
        line.swap(pending);
        HandleLine(line);
    } else if (pending.size() >= kMaxLine) {
        TranscriptEntry e;
        e.direction = Direction::kIn;
        e.start = e.end = Clock::now();
        e.bytes.swap(pending);
        e.note = "no CR within " + std::to_string(kMaxLine) + " bytes: dropped";
        std::lock_guard<std::mutex> lock(mu_);
        Record(std::move(e));
    }
}

// The model's note and the fault set's note are joined with "; " in the request's entry. The
// timing is copied under the same lock, so the reply keeps the timing in force when the request
// came.
Shaped Simulator::Process(std::string_view line, Clock::time_point now, LineTiming *timing) {
    // Called with mu_ held.
    Reply reply = model_.Handle(line, now);
    Shaped shaped = faults_.Apply(reply);
    TranscriptEntry in;
    in.direction = Direction::kIn;
    in.start = in.end = now;
    in.bytes = std::string(line);
    in.note = reply.note;
    if (!shaped.note.empty()) in.note += (in.note.empty() ? "" : "; ") + shaped.note;
    if (!reply.answered && in.note.empty()) in.note = "no reply";
    Record(std::move(in));
    if (timing) *timing = timing_;
    return shaped;
}

void Simulator::SetCheckHostLine(bool check) {
    std::lock_guard<std::mutex> lock(mu_);
    checkHostLine_ = check;
}

// Applies only to a pseudo-terminal with checking on. If the host set the slave to another speed
// or stop bit count, the unit is taken not to understand; parity and data bits are not compared,
// and an empty result, also on a tcgetattr failure, means no mismatch.
std::string Simulator::HostLineMismatch() {
    // Called with mu_ held.
    if (!checkHostLine_ || !isPty_ || slaveFd_ < 0) return "";
    termios tio{};
    if (tcgetattr(slaveFd_, &tio) != 0) return "";
    const speed_t own = Speed(timing_.baud);
    if (own != 0 && cfgetospeed(&tio) != own)
        return "the host's line is at another speed: not understood";
    if (((tio.c_cflag & CSTOPB) != 0) != (timing_.stopBits == 2)) {
        return "the host's line has other stop bits: not understood";
    }
    return "";
}

// Runs on the serving thread. mu_ is held only to process and record, never while waiting or
// writing, so the model and transcript stay reachable meanwhile. requests_ rises after the reply
// is written, dropped or abandoned, so WaitForRequests(n) sees the nth exchange finished.
void Simulator::HandleLine(const std::string &line) {
    LineTiming timing;
    Shaped shaped;
    Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string mismatch = HostLineMismatch();
        if (!mismatch.empty()) {
            TranscriptEntry in;
            in.direction = Direction::kIn;
            in.start = in.end = now;
            in.bytes = line;
            in.note = mismatch;
            Record(std::move(in));
            ++requests_;
            changed_.notify_all();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        shaped = Process(line, now, &timing);
    }
    // A stop during the turnaround and fault delay abandons the reply without an out entry.
    if (shaped.send && WaitUntil(now + timing.turnaround + shaped.delay)) {
        TranscriptEntry out;
        out.direction = Direction::kOut;
        bool sent = Send(shaped.bytes, timing, &out.start);
        out.end = Clock::now();
        out.bytes = shaped.bytes;
        if (!sent) out.note = "line closed while writing";
        std::lock_guard<std::mutex> lock(mu_);
        Record(std::move(out));
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_;
    changed_.notify_all();
}

// Returns false as soon as stop_ is set. ppoll on the wake pipe lets Stop cut the sleep short; the
// loop covers early returns from signals or a readable pipe.
bool Simulator::WaitUntil(Clock::time_point deadline) {
    for (;;) {
        if (stop_) return false;
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd wake{wake_[0], POLLIN, 0};
        ppoll(&wake, 1, &ts, nullptr);
    }
}

// On EAGAIN, EINTR or a zero-byte write it waits up to 100 ms for room or a wake, then retries;
// other write errors and a stop give false.
bool Simulator::WriteAll(const char *data, std::size_t size) {
    while (size > 0) {
        if (stop_) return false;
        ssize_t n = write(fd_, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, 100);
    }
    return true;
}

// Unpaced, the bytes go out at once. Paced, byte i leaves at start plus (i + 1) character times,
// so the fifth byte of a reply leaves five character times after start.
bool Simulator::Send(const std::string &bytes, const LineTiming &timing, Clock::time_point *start) {
    *start = Clock::now();
    if (!timing.pace) return WriteAll(bytes.data(), bytes.size());
    // Each byte leaves when its last stop bit would have gone out.
    const auto charTime = timing.CharTime();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!WaitUntil(*start + charTime * static_cast<long>(i + 1))) return false;
        if (!WriteAll(&bytes[i], 1)) return false;
    }
    return true;
}

// Answers one line without the serial line: no host-line check, turnaround, fault delay or pacing,
// and the reply is recorded at the request's instant. It counts as a request just as HandleLine
// does.
Shaped Simulator::Exchange(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Clock::now();
    Shaped shaped = Process(line, now, nullptr);
    if (shaped.send) {
        TranscriptEntry out;
        out.direction = Direction::kOut;
        out.start = out.end = now;
        out.bytes = shaped.bytes;
        Record(std::move(out));
    }
    ++requests_;
    changed_.notify_all();
    return shaped;
}

// -------------------------------------------------------------- transcript

void Simulator::Record(TranscriptEntry entry) {
    if (sink_) {
        std::string text = FormatEntry(entry);
        std::fprintf(sink_, "%s\n", text.c_str());
        std::fflush(sink_);
    }
    transcript_.push_back(std::move(entry));
    ++recorded_;
    while (transcript_.size() > capacity_) transcript_.pop_front();
    changed_.notify_all();
}

// Seconds since origin_ with six decimals, and both direction words padded to one width, so the
// bytes line up.
std::string Simulator::FormatEntry(const TranscriptEntry &entry) const {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%11.6f",
                  std::chrono::duration<double>(entry.start - origin_).count());
    std::string out = std::string(stamp) + (entry.direction == Direction::kIn ? " in  " : " out ") +
                      Printable(entry.bytes);
    if (!entry.note.empty()) out += "  # " + entry.note;
    return out;
}

// "-" means stderr, empty means no file, anything else is appended to. If the open fails, no file
// is kept and an error is thrown.
void Simulator::SetTranscriptFile(const std::string &path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_ && sink_ != stderr) std::fclose(sink_);
    sink_ = nullptr;
    sinkPath_ = path;
    if (path.empty()) return;
    if (path == "-") {
        sink_ = stderr;
        return;
    }
    sink_ = std::fopen(path.c_str(), "a");
    if (!sink_) ThrowErrno("open " + path);
}

std::vector<TranscriptEntry> Simulator::Transcript() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {transcript_.begin(), transcript_.end()};
}

// requests_ is kept; only the transcript and its count restart.
void Simulator::ClearTranscript() {
    std::lock_guard<std::mutex> lock(mu_);
    transcript_.clear();
    recorded_ = 0;
}

std::size_t Simulator::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// True if the count was reached before the timeout.
bool Simulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

bool Simulator::WaitForTranscript(std::size_t entries, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return recorded_ >= entries; });
}

// ------------------------------------------------------------ model access

void Simulator::AddUnit(int unit) {
    std::lock_guard<std::mutex> lock(mu_);
    model_.AddUnit(unit);
}

void Simulator::RemoveUnit(int unit) {
    std::lock_guard<std::mutex> lock(mu_);
    model_.RemoveUnit(unit);
}

void Simulator::Set(int unit, std::string_view item, int value, int group) {
    // A name that addresses nothing throws before mu_ is taken.
    Item it = Item::Parse(item);
    std::lock_guard<std::mutex> lock(mu_);
    model_.SetValue(unit, it, value, group);
}

void Simulator::SetRaw(int unit, std::string_view item, std::string_view data) {
    Item it = Item::Parse(item);
    std::lock_guard<std::mutex> lock(mu_);
    model_.SetRaw(unit, it, data);
}

void Simulator::SetText(int unit, std::string_view item, std::string_view text) {
    Item it = Item::Parse(item);
    std::lock_guard<std::mutex> lock(mu_);
    model_.SetText(unit, it, text);
}

std::optional<int> Simulator::Get(int unit, std::string_view item, int group) const {
    Item it = Item::Parse(item);
    std::lock_guard<std::mutex> lock(mu_);
    return model_.Value(unit, it, group);
}

std::string Simulator::GetRaw(int unit, std::string_view item) const {
    Item it = Item::Parse(item);
    std::lock_guard<std::mutex> lock(mu_);
    return model_.Raw(unit, it);
}

void Simulator::SetReadOnly(int unit, std::string_view item, bool readOnly) {
    Item it = Item::Parse(item);
    std::lock_guard<std::mutex> lock(mu_);
    model_.SetReadOnly(unit, it, readOnly);
}

void Simulator::SetDefined(int unit, std::string_view item, bool defined) {
    Item it = Item::Parse(item);
    std::lock_guard<std::mutex> lock(mu_);
    model_.SetDefined(unit, it, defined);
}

unsigned Simulator::Writes(int unit, std::string_view item) const {
    Item it = Item::Parse(item);
    std::lock_guard<std::mutex> lock(mu_);
    return model_.Writes(unit, it);
}

void Simulator::SetProcess(int unit, std::string_view pv, std::string_view sp,
                           double ratePerSecond) {
    Item p = Item::Parse(pv), s = Item::Parse(sp);
    std::lock_guard<std::mutex> lock(mu_);
    model_.SetProcess(unit, p, s, ratePerSecond);
}

void Simulator::SetRestartTime(std::chrono::milliseconds t) {
    std::lock_guard<std::mutex> lock(mu_);
    model_.SetRestartTime(t);
}

bool Simulator::Restarting(int unit) const {
    std::lock_guard<std::mutex> lock(mu_);
    return model_.Restarting(unit, Clock::now());
}

// change runs with mu_ held, so it must not call methods of this Simulator that take mu_.
void Simulator::Edit(const std::function<void(Model &)> &change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(model_);
}

// Only baud is checked. Requests handled afterwards use the new timing, while an open line keeps
// the termios set when it was opened.
void Simulator::SetTiming(const LineTiming &timing) {
    if (timing.baud <= 0) throw std::invalid_argument("baud rate must be positive");
    std::lock_guard<std::mutex> lock(mu_);
    timing_ = timing;
}

LineTiming Simulator::Timing() const {
    std::lock_guard<std::mutex> lock(mu_);
    return timing_;
}

void Simulator::AddFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.Add(fault);
}

void Simulator::AddFault(std::string_view text) { AddFault(Fault::Parse(text)); }

void Simulator::ClearFaults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.Clear();
}

void Simulator::Seed(std::uint64_t seed) {
    std::lock_guard<std::mutex> lock(mu_);
    seed_ = seed;
    faults_.Seed(seed);
}

std::string Simulator::Dump() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Show the process values where they stand now.
    const_cast<Model &>(model_).Advance(Clock::now());
    std::ostringstream out;
    out << "baud = " << timing_.baud << "\nformat = " << timing_.Format()
        << "\npace = " << (timing_.pace ? "on" : "off")
        << "\nturnaround = " << timing_.turnaround.count() / 1000.0
        << "\nrestart = " << model_.RestartTime().count() << "\nseed = " << seed_ << '\n';
    for (const Fault &f : faults_.Rules()) out << "fault = " << f.ToString() << '\n';
    out << model_.Dump();
    return out.str();
}

}  // namespace tclink::sim
