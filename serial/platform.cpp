// The platform table in use.
#include "serial/platform.h"

#include <atomic>

namespace tclink {
namespace {

// Null means no table is installed.
std::atomic<const PlatformOps *> g_platform{nullptr};

}  // namespace

const PlatformOps &CurrentPlatform() {
    const PlatformOps *installed = g_platform.load(std::memory_order_acquire);
    // With none installed, the native implementation serves.
    return installed != nullptr ? *installed : NativePlatform();
}

// The release store pairs with the acquire load, so a table filled before installing is seen
// complete.
void InstallPlatform(const PlatformOps *ops) { g_platform.store(ops, std::memory_order_release); }

void RestoreNativePlatform() { InstallPlatform(nullptr); }

}  // namespace tclink
