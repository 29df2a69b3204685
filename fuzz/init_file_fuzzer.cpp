// The initialisation file with any content, read by ColdStart through
// DrvMain in a directory of the fuzzer's own.
//
// Input: byte 0 picks the instance number (its value mod 5 indexes
// kInstances) and which of the instance's three file names is written (its
// value / 5 mod 3); the rest is the file's content.
//
// ColdStart must answer 0 and log the version line first and the
// installation line last, with only gap lines and illegal-line warnings in
// between; the warnings must name the file written and count lines upward,
// never past the number of pieces the file can be read in; IFG must hold the
// low 16 bits of the last gap logged (0 without one); no descriptor may stay
// open.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver_records.h"
#include "hmirun.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr uint32_t kInstances[] = {0, 5, 12, 123, 4294967295u};

struct Logged {
    int level;
    std::string text;
};

std::vector<Logged> g_lines;

void Collect(void *, int level, const char *line) { g_lines.push_back({level, line}); }

int OpenDescriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// The driver looks for the file in the current directory: each input is
// read in a directory of the fuzzer's own, and the fuzzer's own current
// directory (where the engine keeps its corpus) is back in place before the
// input is checked.
class InScratchDirectory {
public:
    explicit InScratchDirectory(int scratch) {
        home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Check(home_ >= 0 && fchdir(scratch) == 0);
    }
    ~InScratchDirectory() {
        Check(fchdir(home_) == 0);
        close(home_);
    }
    InScratchDirectory(const InScratchDirectory &) = delete;
    InScratchDirectory &operator=(const InScratchDirectory &) = delete;

    // Made once and removed at exit; every input leaves it empty.
    static int MakeScratchDirectory() {
        static std::string path;
        const char *base = std::getenv("TMPDIR");
        path = std::string(base != nullptr ? base : "/tmp") + "/tclink-init-XXXXXX";
        Check(mkdtemp(path.data()) != nullptr);
        std::atexit([] { rmdir(path.c_str()); });
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Check(fd >= 0);
        return fd;
    }

private:
    int home_ = -1;
};

std::string FileName(uint32_t instance, int form) {
    char name[32];
    if (form == 0) {
        std::snprintf(name, sizeof name, "TCLINK%02" PRIu32 ".INT", instance);
    } else if (form == 1) {
        std::snprintf(name, sizeof name, "TCLINK%" PRIu32 ".INT", instance);
    } else {
        std::snprintf(name, sizeof name, "TCLINK.INT");
    }
    return name;
}

void WriteFile(const std::string &name, const uint8_t *data, size_t size) {
    std::FILE *file = std::fopen(name.c_str(), "wb");
    Check(file != nullptr);
    Check(size == 0 || std::fwrite(data, 1, size, file) == size);
    Check(std::fclose(file) == 0);
}

// Pieces a file can be read in: every line feed ends one, every 255
// characters without one end one, and the rest makes one more.
size_t MostPieces(const uint8_t *data, size_t size) {
    size_t lineFeeds = 0;
    for (size_t i = 0; i < size; ++i) lineFeeds += data[i] == '\n';
    return lineFeeds + size / 255 + 1;
}

bool ParseNumberAfter(const std::string &text, const std::string &prefix, unsigned long *value) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    char *end = nullptr;
    *value = std::strtoul(text.c_str() + prefix.size(), &end, 10);
    return end != text.c_str() + prefix.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int scratch = InScratchDirectory::MakeScratchDirectory();
    if (size < 1) return 0;
    const uint32_t instance = kInstances[data[0] % 5];
    const std::string name = FileName(instance, (data[0] / 5) % 3);
    const int descriptors = OpenDescriptors();
    const auto state = std::make_unique<DriverState>();
    std::memset(state.get(), 0xA5, sizeof *state);
    StartParams params{};
    params.openPort = 0;
    params.timeout = 4;
    DriverRequest request{};
    request.state = state.get();
    request.operation = TCLINK_OP_COLD_START;
    request.instance = instance;
    request.params = &params;

    g_lines.clear();
    int32_t status = -1;
    {
        InScratchDirectory here(scratch);
        WriteFile(name, data + 1, size - 1);
        hmirun_set_level(HMIRUN_LEVEL_TRACE);
        hmirun_set_sink(Collect, nullptr);
        status = DrvMain(&request);
        hmirun_set_sink(nullptr, nullptr);
        Check(unlink(name.c_str()) == 0);
    }

    Check(status == TCLINK_STATUS_DONE);
    Check(OpenDescriptors() == descriptors);
    Check(state->port == 0 && state->timeout == 4 && state->afterReply == 0);
    Check(g_lines.size() >= 2);
    Check(g_lines.front().level == HMIRUN_LEVEL_TRACE &&
          g_lines.front().text == "TCLINK> version compiled on Nov 21 1997 at time 14:35:01");
    Check(g_lines.back().level == HMIRUN_LEVEL_TRACE &&
          g_lines.back().text == "TCLINK> ColdStart() installation OK!");

    const std::string gapPrefix = "TCLINK> ReadInitFile() IFG = ";
    const std::string illegalPrefix = "TCLINK> ReadIntFile() illegal line ";
    const std::string illegalSuffix = " in '" + name + "'";
    const size_t pieces = MostPieces(data + 1, size - 1);
    unsigned long lastGap = 0;
    unsigned long lastLine = 0;
    size_t reported = 0;
    for (size_t i = 1; i + 1 < g_lines.size(); ++i) {
        const Logged &line = g_lines[i];
        unsigned long number = 0;
        if (line.level == HMIRUN_LEVEL_TRACE && ParseNumberAfter(line.text, gapPrefix, &number)) {
            Check(number <= UINT32_MAX);
            lastGap = number;
        } else {
            Check(line.level == HMIRUN_LEVEL_WARNING);
            Check(ParseNumberAfter(line.text, illegalPrefix, &number));
            Check(line.text.size() > illegalSuffix.size() &&
                  line.text.compare(line.text.size() - illegalSuffix.size(), illegalSuffix.size(),
                                    illegalSuffix) == 0);
            Check(number > lastLine && number <= pieces);
            lastLine = number;
        }
        ++reported;
    }
    Check(reported <= pieces);
    Check(state->IFG == static_cast<uint16_t>(lastGap));
    return 0;
}
