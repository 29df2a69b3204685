// tclink ports: the serial devices of this machine and the TCLINK_PORTS map.
#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "serial/posix/port_names.h"

namespace tclink::tool {
namespace {

// Lists this machine's serial devices and the entries of the port-name directory, as aligned text
// or as JSON. SerialDevices walks /sys/class/tty, keeps the entries IsSerialDevice accepts, and
// with check stores DiagnosePort's verdict for each. PortsMap reads each entry of the directory
// named by kPortsDirVariable, or kDefaultPortsDir, as a link. It notes names too long for the
// driver and entries that lead nowhere. RunPorts gathers both lists, prints them, and ends with
// the order in which a name is resolved.
constexpr size_t kPortNameMax = TCLINK_PORT_NAME_SIZE - 1;

struct Device {
    std::string name;    // as the driver takes it: ttyUSB0
    std::string path;    // /dev/ttyUSB0
    std::string driver;  // kernel driver, when the system tells
    std::string state;   // with --check: ready, busy, ...
};

struct MapEntry {
    std::string name;
    std::string target;  // where the entry leads, "" when it is no link
    // stat follows links, so a link whose target is gone reads as not present.
    bool present = false;
    std::string note;
};

// An unopenable directory gives an empty list. Names are sorted bytewise, so ttyS10 comes before
// ttyS2.
std::vector<std::string> DirectoryEntries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent *entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadLinkName(const std::string &path) {
    char buffer[PATH_MAX];
    // One byte is kept back for the terminator, which readlink does not write. n <= 0 covers both
    // a failed call and an empty target.
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    buffer[n] = '\0';
    std::string target = buffer;
    const size_t slash = target.rfind('/');
    // Keeps only the last component, e.g. "../../../bus/x/drivers/name" gives "name"; a target
    // without '/' is returned whole.
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// A tty with a device behind it; 8250 ports are listed only when the
// kernel found a UART there (its type is not 0).
bool IsSerialDevice(const std::string &name) {
    const std::string base = "/sys/class/tty/" + name;
    struct stat info {};
    // A tty with no device link, such as a virtual console, is not listed.
    if (::stat((base + "/device").c_str(), &info) != 0) return false;
    std::ifstream type(base + "/type");
    int uart = -1;
    // A type file reading 0 excludes the tty. A missing or unreadable type file counts as serial.
    if (type >> uart) return uart != 0;
    return true;
}

std::vector<Device> SerialDevices(bool check) {
    std::vector<Device> devices;
    for (const auto &name : DirectoryEntries("/sys/class/tty")) {
        if (!IsSerialDevice(name)) continue;
        Device device{name, "/dev/" + name,
                      ReadLinkName("/sys/class/tty/" + name + "/device/driver"), ""};
        if (check) {
            const PortDiagnosis d = DiagnosePort(name.c_str());
            device.state = PortProblemText(d.problem);
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

std::string PortsDirectory() {
    const char *dir = std::getenv(kPortsDirVariable);
    // An empty value counts as unset.
    return dir != nullptr && *dir != '\0' ? dir : kDefaultPortsDir;
}

std::vector<MapEntry> PortsMap(const std::string &dir) {
    std::vector<MapEntry> entries;
    for (const auto &name : DirectoryEntries(dir)) {
        MapEntry entry;
        entry.name = name;
        const std::string path = dir + "/" + name;
        char buffer[PATH_MAX];
        // Fails for an entry that is no link, leaving target empty.
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
        if (n > 0) entry.target.assign(buffer, static_cast<size_t>(n));
        struct stat info {};
        entry.present = ::stat(path.c_str(), &info) == 0;
        // The length note wins over the missing-device note when both apply.
        if (name.size() > kPortNameMax) {
            entry.note = fmt::format("name longer than {} characters: the driver cannot take it",
                                     kPortNameMax);
        } else if (!entry.present) {
            entry.note = "no device there";
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

int RunPorts(const GlobalOptions &global, bool check) {
    const std::vector<Device> devices = SerialDevices(check);
    const std::string dir = PortsDirectory();
    const std::vector<MapEntry> map = PortsMap(dir);
    // JSON output carries state only with check and returns before any text is printed.
    if (global.json) {
        nlohmann::json out = {{"devices", nlohmann::json::array()},
                              {"ports_dir", dir},
                              {"map", nlohmann::json::array()}};
        for (const auto &d : devices) {
            nlohmann::json item = {{"name", d.name}, {"path", d.path}, {"driver", d.driver}};
            if (check) item["state"] = d.state;
            out["devices"].push_back(item);
        }
        for (const auto &e : map) {
            out["map"].push_back(
                {{"name", e.name}, {"target", e.target}, {"present", e.present}, {"note", e.note}});
        }
        PrintJson(out);
        return kExitDone;
    }
    std::printf("Serial devices (name them with --port):\n");
    if (devices.empty()) std::printf("  none found\n");
    // The name column is as wide as the longest name, and at least 4. With ttyS0 and ttyUSB10 it
    // is 8.
    size_t width = 4;
    for (const auto &d : devices) width = std::max(width, d.name.size());
    for (const auto &d : devices) {
        std::string line = fmt::format("  {:<{}}  {:<16}  {}", d.name, width, d.path, d.driver);
        if (check) line += "  " + d.state;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    std::printf("\nPort names in %s (%s):\n", dir.c_str(),
                std::getenv(kPortsDirVariable) != nullptr ? "from TCLINK_PORTS"
                                                          : "set TCLINK_PORTS to use another");
    if (map.empty()) std::printf("  none\n");
    width = 4;
    for (const auto &e : map) width = std::max(width, e.name.size());
    // Non-links show "(not a link)"; a note is appended in parentheses.
    for (const auto &e : map) {
        std::string line = fmt::format("  {:<{}}  -> {}", e.name, width,
                                       e.target.empty() ? "(not a link)" : e.target);
        if (!e.note.empty()) line += "  (" + e.note + ")";
        std::printf("%s\n", line.c_str());
    }
    std::printf(
        "\nA name resolves as: NUL, a path with '/', an entry above, COMn (/dev/ttyS<n-1>), "
        "/dev/<name>.\n");
    // Listing always succeeds; empty lists are printed as "none".
    return kExitDone;
}

}  // namespace tclink::tool
