// What the driver's words mean to a person, and the next step.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tclink::tool {

// For the reason of a failed read or write (FailureReason), the meaning
// and what to do; "" when there is nothing to add.
std::string ExplainExchange(const std::string &reason);

// For the reason an address was refused (the driver's parse line).
std::string ExplainAddress(const std::string &reason);

// The meaning of a controller's end code ("0D"), "" for one not known.
std::string EndCodeMeaning(const std::string &code);

// The two-letter commands an address can name: "AP AS MA ... (read: RB RC
// ...; write: WB WC ...)".
std::string CommandList();

// Text made fit for JSON: bytes that are not UTF-8 become "\xFF".
std::string JsonText(const std::string &text);

// The value with every string made fit for JSON.
nlohmann::json JsonSafe(nlohmann::json value);

}  // namespace tclink::tool
