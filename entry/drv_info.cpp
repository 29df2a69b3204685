// GetDrvInfo and the constant texts it hands out.
#include "entry/drv_info.h"

#include <cstddef>

#include "driver_records.h"
#include "host/host_log.h"

namespace tclink {
namespace {

// The model text, followed directly behind its terminator by the series text.
constexpr char kModelTexts[] =
    "Omron E5..J/E5..K\0E5..K digital and E5..J temperature controller series";

// The banner in code page 437: backspace, line feed, then a double-lined box
// of 65 characters' width around the title.
constexpr char kBannerTitle[] = "  TCLINK :  E5..K digital and E5..J temperature series (32 bit)  ";
constexpr size_t kBannerWidth = sizeof kBannerTitle - 1;
static_assert(kBannerWidth == 65, "the banner box is 65 characters wide");
constexpr size_t kBannerLength = 2 + 3 * (kBannerWidth + 2) + 2;

struct Banner {
    char bytes[kBannerLength + 1];
};

constexpr Banner MakeBanner() {
    constexpr char kTopLeft = '\xC9', kTopRight = '\xBB', kSide = '\xBA';
    constexpr char kBottomLeft = '\xC8', kBottomRight = '\xBC', kEdge = '\xCD';
    Banner banner{};
    size_t at = 0;
    banner.bytes[at++] = '\b';
    banner.bytes[at++] = '\n';
    banner.bytes[at++] = kTopLeft;
    for (size_t i = 0; i < kBannerWidth; ++i) banner.bytes[at++] = kEdge;
    banner.bytes[at++] = kTopRight;
    banner.bytes[at++] = '\n';
    banner.bytes[at++] = kSide;
    for (size_t i = 0; i < kBannerWidth; ++i) banner.bytes[at++] = kBannerTitle[i];
    banner.bytes[at++] = kSide;
    banner.bytes[at++] = '\n';
    banner.bytes[at++] = kBottomLeft;
    for (size_t i = 0; i < kBannerWidth; ++i) banner.bytes[at++] = kEdge;
    banner.bytes[at++] = kBottomRight;
    banner.bytes[at] = '\0';
    return banner;
}

constexpr Banner kBanner = MakeBanner();
static_assert(kBannerLength == 205, "the banner holds 205 characters");

}  // namespace

int32_t GetDrvInfo(DriverRequest *request) {
    auto *info = static_cast<DriverInfo *>(request->params);
    info->firstWord = 70;
    info->model = kModelTexts;
    info->banner = kBanner.bytes;
    info->stateSize = sizeof(DriverState);
    info->timeout = 4;
    info->baud = 9600;
    info->dataBits = 7;
    info->stopBits = 2;
    info->parity = 2;
    info->lastWord = 0;
    err(kLogInfo, "TCLINK> GetDrvInfo() exited");
    return TCLINK_STATUS_DONE;
}

}  // namespace tclink
