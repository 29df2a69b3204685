// Port names the driver cannot hold. The driver keeps a port name of at most
// TCLINK_PORT_NAME_SIZE - 1 characters; a longer one (/dev/serial/by-id/...,
// /dev/ttyUSB0) is handed to it as a short link in a private directory of
// this process, named through TCLINK_PORTS. The directory goes when the
// process ends, also on SIGHUP, SIGINT, SIGTERM and SIGQUIT.
#pragma once

#include <string>

namespace tclink::tool {

// The name to give the driver for `port`: `port` itself when the driver can
// hold it, else the name of a link to the device `port` stands for (as the
// driver would resolve it: a path, an entry of the user's TCLINK_PORTS, a
// COM number or a name under /dev). Throws Failure(kExitUsage) when the
// name resolves to no path, Failure(kExitLine) when no link can be made.
std::string DriverPortName(const std::string &port);

// The private directory in use, "" when there is none.
std::string PortAliasDirectory();

}  // namespace tclink::tool
