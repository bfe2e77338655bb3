#pragma once
// Routing activation on a fresh DoIP connection, before the client's reader
// runs: the request, alive checks answered meanwhile, "confirmation
// required" and its longer wait, and each refusal with its reason. Internal
// to the client.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vehicle/doip/DoipClient.h"
#include "vehicle/doip/DoipStream.h"

namespace brisa::vehicle::doip::detail {

struct ActivationChannel {
    DoipStream& stream;
    StreamDecoder& decoder;  // bytes read after the answer stay here for the reader
    std::mutex& io;          // held around every call into the stream and every write
    // One message whole, called under io; false with why when the connection is over.
    std::function<bool(const std::vector<std::uint8_t>&, std::string&)> write;
    int cancelFd;  // readable: the activation ends ("routing activation cancelled")
};

// The entity's logical address from its positive answer; nullopt with why.
// Each answer within A_DoIP_Ctrl, the whole activation within kActivationDeadline.
std::optional<std::uint16_t> activateRouting(ActivationChannel& channel, const DoipSettings& settings,
                                             std::string& why);

}  // namespace brisa::vehicle::doip::detail
