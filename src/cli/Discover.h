#pragma once
// brisa-flash --discover: the DoIP entities that answer a vehicle
// identification request, one line (or JSON object) each.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace brisa::cli {

struct DiscoverRequest {
    std::string interfaceName;         // broadcast on this interface; empty: the default broadcast
    std::vector<std::string> targets;  // HOST[:PORT] asked directly instead of the broadcast
    std::chrono::milliseconds wait{2000};
    bool json = false;
};

// 0 when any entity answered, 1 when none did (the reason on err), 2 for a bad target.
int discoverEntities(const DiscoverRequest& request, std::FILE* out, std::FILE* err);

}  // namespace brisa::cli
