/*
 * Redirects the host runtime's log lines into a mutex-guarded vector for the recorder's lifetime.
 * The level is raised to trace so nothing is filtered, and the level saved at construction is put
 * back at the end. Readers get copies taken under the same lock.
 */
#include "support/log_recorder.h"

#include <algorithm>

#include "hmirun.h"

namespace tclink::testing {

std::ostream &operator<<(std::ostream &out, const LogLine &line) {
    return out << "{" << line.level << ", \"" << line.text << "\"}";
}

LogRecorder::LogRecorder() : previousLevel_(hmirun_level()) {
    hmirun_set_level(HMIRUN_LEVEL_TRACE);
    hmirun_set_sink(&LogRecorder::Sink, this);
}

LogRecorder::~LogRecorder() {
    // Detaches the sink before restoring the level.
    hmirun_set_sink(nullptr, nullptr);
    hmirun_set_level(previousLevel_);
}

void LogRecorder::Sink(void *context, int level, const char *line) {
    auto *self = static_cast<LogRecorder *>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, line});
}

std::vector<LogLine> LogRecorder::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogRecorder::Texts() const {
    std::vector<std::string> texts;
    for (const LogLine &line : Lines()) texts.push_back(line.text);
    return texts;
}

void LogRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

// Matches a whole line exactly, not a substring, against a copy of the texts.
bool LogRecorder::Contains(const std::string &text) const {
    const auto lines = Texts();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace tclink::testing
