// The reference host runtime's log service.
//
// Every call of err() produces one whole line that reaches its sink with a
// single write, so lines of instances that log from different threads never
// interleave inside a line.
#include "hmirun.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr int kDefaultLevel = HMIRUN_LEVEL_WARNING;

int LevelFromEnvironment() {
    const char *text = std::getenv("HMIRUN_LEVEL");
    if (text == nullptr || *text == '\0') return kDefaultLevel;
    char *end = nullptr;
    long level = std::strtol(text, &end, 10);
    if (*end != '\0') return kDefaultLevel;
    return static_cast<int>(level);
}

#if defined(_WIN32)

using LogFile = HANDLE;

// Opened for appending only, so that every write lands at the end of the
// file even when other processes append to it too.
HANDLE OpenLogFile() {
    const HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
    const char *path = std::getenv("HMIRUN_LOG");
    if (path == nullptr || *path == '\0') return standardError;
    const HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE ? file : standardError;
}

// A process without a console may have no standard error: its lines go
// nowhere.
void WriteWhole(HANDLE file, const char *data, size_t size) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return;
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        size -= written;
    }
}

#else

using LogFile = int;

int OpenLogFile() {
    const char *path = std::getenv("HMIRUN_LOG");
    if (path == nullptr || *path == '\0') return STDERR_FILENO;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd >= 0 ? fd : STDERR_FILENO;
}

void WriteWhole(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

#endif

struct Runtime {
    std::atomic<int> level{LevelFromEnvironment()};
    LogFile logFile = OpenLogFile();
    std::mutex sinkMutex;  // guards sink and context
    HmiLogSink sink = nullptr;
    void *context = nullptr;
};

Runtime &TheRuntime() {
    static Runtime runtime;
    return runtime;
}

}  // namespace

extern "C" int err(int level, const char *format, ...) {
    Runtime &runtime = TheRuntime();
    if (level > runtime.level.load(std::memory_order_relaxed)) return -1;

    char small[512];
    std::string large;
    char *line = small;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small - 1, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return -1;
    }
    if (static_cast<size_t>(length) >= sizeof small - 1) {
        large.resize(static_cast<size_t>(length) + 2);
        std::vsnprintf(&large[0], large.size() - 1, format, again);
        line = &large[0];
    }
    va_end(again);

    std::lock_guard<std::mutex> lock(runtime.sinkMutex);
    if (runtime.sink != nullptr) {
        runtime.sink(runtime.context, level, line);
    } else {
        line[length] = '\n';
        WriteWhole(runtime.logFile, line, static_cast<size_t>(length) + 1);
        line[length] = '\0';
    }
    return length;
}

extern "C" void hmirun_set_sink(HmiLogSink sink, void *context) {
    Runtime &runtime = TheRuntime();
    std::lock_guard<std::mutex> lock(runtime.sinkMutex);
    runtime.sink = sink;
    runtime.context = context;
}

extern "C" void hmirun_set_level(int level) {
    TheRuntime().level.store(level, std::memory_order_relaxed);
}

extern "C" int hmirun_level(void) { return TheRuntime().level.load(std::memory_order_relaxed); }
