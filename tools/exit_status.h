// Exit statuses of the tclink command and the failure that carries one.
#pragma once

#include <stdexcept>
#include <string>

namespace tclink::tool {

// Distinct exit statuses, so that scripts can tell the causes apart.
enum ExitStatus : int {
    kExitDone = 0,
    kExitRefused = 1,       // address or value refused, or an unusable answer
    kExitLine = 2,          // port cannot be opened, or the controller is silent
    kExitDriver = 3,        // the driver library cannot be loaded or used
    kExitUsage = 64,        // the command line is wrong
    kExitInterrupted = 130  // stopped by a signal before the work was done
};

// One sentence for a person, and the exit status that goes with it.
class Failure : public std::runtime_error {
public:
    Failure(ExitStatus status, const std::string &sentence)
        : std::runtime_error(sentence), status_(status) {}
    // A failure whose sentences were printed already as they came; the
    // sentence is kept for machine-readable output.
    static Failure Told(ExitStatus status, const std::string &sentence) {
        Failure failure(status, sentence);
        failure.told_ = true;
        return failure;
    }
    ExitStatus status() const { return status_; }
    bool told() const { return told_; }

private:
    ExitStatus status_;
    bool told_ = false;
};

// The more serious of two statuses: a line failure outranks a refusal.
inline ExitStatus Worse(ExitStatus a, ExitStatus b) {
    auto rank = [](ExitStatus s) {
        switch (s) {
            case kExitDone:
                return 0;
            case kExitRefused:
                return 1;
            case kExitLine:
                return 2;
            default:
                return 3;
        }
    };
    return rank(b) > rank(a) ? b : a;
}

}  // namespace tclink::tool
