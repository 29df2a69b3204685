// The gateway's state in the Prometheus text exposition format.
#pragma once

#include <string>

#include "gateway.h"

namespace tclink::tool::serve {

std::string RenderMetrics(const Gateway &gateway);

}  // namespace tclink::tool::serve
