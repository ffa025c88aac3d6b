#pragma once
// Decoding the answer of a Chainlink aggregator's latestRoundData call.
#include <cstdint>
#include <string>
#include <variant>

namespace vt::feeds {

struct RoundData {
  double price = 0.0;    // the answer divided by 10^decimals
  double updated = 0.0;  // the update time, Unix seconds
};

// The price and update time of a JSON-RPC reply to eth_call(latestRoundData), or
// the text of why the reply gives none ("invalid JSON: ...", "RPC error: ...",
// "missing 'result' field", "failed to decode latestRoundData").
std::variant<RoundData, std::string> decode_latest_round_data(const std::string& body, uint8_t decimals);

// The "to" of the call: the address lower-cased, with "0x" in front unless it
// starts with 0x or 0X already.
std::string chainlink_target(const std::string& contract_address);

}  // namespace vt::feeds
