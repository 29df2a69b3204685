// The live trend page served at "/".
#pragma once

namespace tclink::tool::serve {

extern const char kTrendPage[];

}  // namespace tclink::tool::serve
