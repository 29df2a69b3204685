// tclink scan: which units answer on a line, and at which line settings.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace tclink::tool {

struct ScanOptions {
    std::string units = "0-99";  // "0-99", "1,3,5-7"
    std::string settings;        // "" the line options, "auto" the usual ones, fastest first
    std::chrono::milliseconds timeout{50};
};

// The unit numbers of "1,3,5-7"; throws Failure(kExitUsage).
std::vector<unsigned> ParseUnits(const std::string &text);

// One way a line may be set: baud and character format ("7E2").
struct LineFormat {
    unsigned baud;
    const char *format;
};

// The settings --settings auto tries, fastest first.
std::vector<LineFormat> UsualLineFormats();

int RunScan(const GlobalOptions &global, const LineOptions &line, const ScanOptions &scan);

}  // namespace tclink::tool
