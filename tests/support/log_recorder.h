// Captures the driver's log lines through the host runtime's sink.
#ifndef TCLINK_TESTS_LOG_RECORDER_H
#define TCLINK_TESTS_LOG_RECORDER_H

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace tclink::testing {

struct LogLine {
    int level;
    std::string text;
    bool operator==(const LogLine &other) const {
        return level == other.level && text == other.text;
    }
};

std::ostream &operator<<(std::ostream &out, const LogLine &line);

// While alive, every line at any level goes to this recorder instead of the
// default sink. One recorder at a time.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    std::vector<LogLine> Lines() const;
    std::vector<std::string> Texts() const;
    void Clear();
    bool Contains(const std::string &text) const;

private:
    static void Sink(void *context, int level, const char *line);

    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    int previousLevel_;
};

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_LOG_RECORDER_H
