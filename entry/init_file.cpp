// The initialisation file: finding it, reading it in text mode, and picking
// the inter-frame gap out of its lines.
#include "init_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host_log.h"

namespace tclink {
namespace {

constexpr int kNoFile = -1;
constexpr unsigned char kEndOfText = 0x1A;  // Ctrl-Z ends a text file
constexpr size_t kLineSize = 256;           // one piece: 255 characters and NUL
constexpr int kEnd = -1;

// Opens an existing regular file for reading. Anything else bearing the
// name (a directory, a FIFO, a device such as /dev/zero) counts as not
// there: the open does not wait for a FIFO's writer, and nothing but a
// regular file is read.
int OpenForReading(const char *name) {
    int fd;
    do {
        fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return kNoFile;
    }
    return fd;
}

// Opens the name that snprintf formatted into the buffer; a name that did
// not fit is not opened at all, since a cut name would be another file.
int OpenFormatted(const char (&name)[kInitFileNameSize], int length) {
    if (length < 0 || static_cast<size_t>(length) >= kInitFileNameSize) return kNoFile;
    return OpenForReading(name);
}

// Reads a file as a text stream: a carriage return directly before a line
// feed is dropped, and Ctrl-Z or a read error ends the stream for good.
class TextReader {
public:
    explicit TextReader(int fd) : fd_(fd) {}

    // Reads one piece of a line into `line`: up to and including the next
    // line feed, at most size - 1 characters, NUL-terminated. Returns the
    // number of characters read; 0 at the end of the stream.
    size_t ReadPiece(char *line, size_t size) {
        size_t length = 0;
        while (length + 1 < size) {
            const int c = NextChar();
            if (c == kEnd) break;
            line[length++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        line[length] = '\0';
        return length;
    }

private:
    int NextChar() {
        if (pushedBack_ != kEnd) {
            const int c = pushedBack_;
            pushedBack_ = kEnd;
            return c;
        }
        const int c = NextByte();
        if (c != '\r') return c;
        const int next = NextByte();
        if (next == '\n') return '\n';
        pushedBack_ = next;
        return c;
    }

    int NextByte() {
        if (ended_) return kEnd;
        if (position_ == filled_ && !Fill()) {
            ended_ = true;
            return kEnd;
        }
        const unsigned char byte = buffer_[position_++];
        if (byte == kEndOfText) {
            ended_ = true;
            return kEnd;
        }
        return byte;
    }

    bool Fill() {
        ssize_t got;
        do {
            got = read(fd_, buffer_, sizeof buffer_);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        filled_ = static_cast<size_t>(got);
        position_ = 0;
        return true;
    }

    int fd_;
    unsigned char buffer_[512];
    size_t filled_ = 0;
    size_t position_ = 0;
    int pushedBack_ = kEnd;
    bool ended_ = false;
};

bool IsScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *SkipSpace(const char *at) {
    while (IsScanSpace(*at)) ++at;
    return at;
}

// Upper-cases a to z up to the line feed or the end of the line.
void UpperCase(char *line) {
    for (char *at = line; *at != '\0' && *at != '\n'; ++at) {
        if (*at >= 'a' && *at <= 'z') *at = static_cast<char>(*at - 'a' + 'A');
    }
}

}  // namespace

bool ScanGapLine(const char *line, uint32_t *value) {
    const char *at = SkipSpace(line);
    for (const char *key = "IFG"; *key != '\0'; ++key, ++at) {
        if (*at != *key) return false;
    }
    at = SkipSpace(at);
    if (*at != '=') return false;
    at = SkipSpace(at + 1);
    const bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    if (*at < '0' || *at > '9') return false;
    uint32_t number = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        number = number * 10u + static_cast<uint32_t>(*at - '0');
    }
    *value = negative ? 0u - number : number;
    return true;
}

int OpenInitFile(const char *base, char (&name)[kInitFileNameSize], uint32_t instance) {
    int fd = OpenFormatted(name, snprintf(name, sizeof name, "%s%02u.INT", base, instance));
    if (fd != kNoFile) return fd;
    fd = OpenFormatted(name, snprintf(name, sizeof name, "%s%01u.INT", base, instance));
    if (fd != kNoFile) return fd;
    return OpenFormatted(name, snprintf(name, sizeof name, "%s.INT", base));
}

void ReadInitFile(const DriverRequest *request) {
    char name[kInitFileNameSize];
    const int fd = OpenInitFile(kInitFileBase, name, request->instance);
    if (fd == kNoFile) {
        err(kLogWarning, "TCLINK> ColdStart() Warning, no initfile found");
        return;
    }
    TextReader reader(fd);
    char line[kLineSize];
    uint16_t lineNumber = 0;
    while (reader.ReadPiece(line, sizeof line) > 0) {
        ++lineNumber;
        UpperCase(line);
        uint32_t gap;
        if (ScanGapLine(line, &gap)) {
            err(kLogTrace, "TCLINK> ReadInitFile() IFG = %u", gap);
            request->state->IFG = static_cast<uint16_t>(gap);
        } else if (line[0] != '\n') {
            err(kLogWarning, "TCLINK> ReadIntFile() illegal line %u in '%s'",
                static_cast<unsigned>(lineNumber), name);
        }
    }
    close(fd);
}

}  // namespace tclink
