#pragma once
// brisa-flash --discover: the DoIP entities that answer a vehicle
// identification request, or announce themselves while it waits, one line
// (or JSON object) each.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace brisa::cli {

struct DiscoverRequest {
    std::string interfaceName;         // broadcast on this interface; empty: the default broadcast
    std::vector<std::string> targets;  // HOST[:PORT] asked directly instead of the broadcast
    std::chrono::milliseconds wait{2000};
    // Where vehicle announcements are listened for meanwhile (0: not at all).
    std::uint16_t announcePort = 13400;
    bool json = false;
};

// 0 when any entity answered, 1 when none did (the reason on err), 2 for a bad target.
int discoverEntities(const DiscoverRequest& request, std::FILE* out, std::FILE* err);

}  // namespace brisa::cli
