/*
 * Converts decimal or hexadecimal digits from a counted run of characters, using one NumberScanner
 * per call that keeps a read position and the width left. Only characters the scanner takes lower
 * that width; skipped leading white space does not. ScanUnsigned and ScanHex differ only in the
 * base they pass. The white-space and upper-case helpers work on NUL-terminated text instead.
 */
#include "scan/scan.h"

namespace tclink {
namespace {

// The value of `c` as a digit in `base` (10 or 16), or -1.
int DigitValue(char c, uint32_t base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One conversion over chars[0, available): `width` limits the characters
// taken after the leading white space.
class NumberScanner {
public:
    // A width of zero or less leaves nothing to take, so Scan finds no digit and fails.
    NumberScanner(const char *chars, size_t available, int width)
        : chars_(chars), available_(available), left_(width > 0 ? width : 0) {}

    bool Scan(uint32_t base, uint32_t *value) {
        SkipSpace();
        const bool negative = Peek() == '-';
        if (negative || Peek() == '+') Take();
        bool anyDigit = false;
        uint32_t number = 0;
        // A leading 0 is itself a digit, so "0x" with nothing after it yields 0.
        if (base == 16 && Peek() == '0') {
            Take();
            anyDigit = true;
            if (Peek() == 'x' || Peek() == 'X') Take();
        }
        // Digits accumulate modulo 2^32: "1f" in base 16 gives 1, then 1*16+15 = 31.
        for (int digit = DigitValue(Peek(), base); digit >= 0; digit = DigitValue(Peek(), base)) {
            Take();
            anyDigit = true;
            number = number * base + static_cast<uint32_t>(digit);
        }
        if (!anyDigit) return false;
        *value = negative ? 0u - number : number;
        return true;
    }

private:
    void SkipSpace() {
        while (at_ < available_ && IsScanSpace(chars_[at_])) ++at_;
    }

    // The next character within both the run and the width, or NUL.
    char Peek() const { return left_ > 0 && at_ < available_ ? chars_[at_] : '\0'; }

    void Take() {
        ++at_;
        --left_;
    }

    const char *chars_;
    size_t available_;
    int left_;
    size_t at_ = 0;
};

}  // namespace

bool ScanUnsigned(const char *chars, size_t available, int width, uint32_t *value) {
    return NumberScanner(chars, available, width).Scan(10, value);
}

bool ScanHex(const char *chars, size_t available, int width, uint32_t *value) {
    return NumberScanner(chars, available, width).Scan(16, value);
}

bool IsScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Stops at a NUL, which is not white space, so the text must be terminated.
const char *SkipScanSpace(const char *at) {
    while (IsScanSpace(*at)) ++at;
    return at;
}

void UpperCaseLine(char *line) {
    for (char *at = line; *at != '\0' && *at != '\n'; ++at) {
        if (*at >= 'a' && *at <= 'z') *at = static_cast<char>(*at - 'a' + 'A');
    }
}

}  // namespace tclink
