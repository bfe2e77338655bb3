#include "cli/Discover.h"

#include <nlohmann/json.hpp>

#include <future>
#include <set>

#include "project/DoipProject.h"
#include "vehicle/doip/DoipClient.h"

namespace brisa::cli {

using brisa::vehicle::doip::DoipEntity;

namespace {

struct Answer {
    std::vector<DoipEntity> entities;
    std::string why;
};

std::string hex16(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(v));
    return text;
}

}  // namespace

int discoverEntities(const DiscoverRequest& request, std::FILE* out, std::FILE* err) {
    struct Target {
        std::string host;
        std::uint16_t port;
    };
    std::vector<Target> targets;
    for (const std::string& text : request.targets) {
        RovadavDataModels::DoipAttributes at;
        at.Address = text;
        std::string why;
        const auto values = ZelvoBrisa::doipValues(at, "", why);
        if (!values) {
            // The element's name means nothing on the command line.
            const std::string prefix = "DoIP/Address: ";
            if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
            std::fprintf(err, "brisa-flash: --discover-at %s\n", why.c_str());
            return 2;
        }
        targets.push_back({values->host, values->port});
    }
    if (targets.empty()) targets.push_back({"", ZelvoBrisa::kDoipPort});

    // Every target at once: each waits the whole answer time.
    std::vector<std::future<Answer>> asked;
    for (const Target& t : targets)
        asked.push_back(std::async(std::launch::async, [&request, t] {
            Answer a;
            a.entities = brisa::vehicle::doip::discover(t.host, request.interfaceName, t.port, request.wait, a.why);
            return a;
        }));
    // Entities that come up meanwhile announce themselves; not hearing any is no fault.
    std::future<Answer> heard;
    if (request.announcePort)
        heard = std::async(std::launch::async, [&request] {
            Answer a;
            a.entities = brisa::vehicle::doip::listenForAnnouncements(request.announcePort, request.wait, a.why);
            a.why.clear();
            return a;
        });
    if (heard.valid()) asked.push_back(std::move(heard));
    std::vector<DoipEntity> found;
    std::set<std::string> seen, reasons;
    for (auto& f : asked) {
        Answer a = f.get();
        if (a.entities.empty() && !a.why.empty()) reasons.insert(a.why);
        for (DoipEntity& e : a.entities)
            if (seen.insert(e.address + ":" + std::to_string(e.port) + "/" + hex16(e.logicalAddress)).second)
                found.push_back(std::move(e));
    }
    if (found.empty()) {
        std::string why;
        for (const std::string& r : reasons) why += (why.empty() ? "" : "; ") + r;
        std::fprintf(err, "brisa-flash: %s\n", why.empty() ? "no DoIP entity answered" : why.c_str());
        return 1;
    }
    if (!request.json) std::fprintf(out, "%-21s %-17s %-7s %-17s %s\n", "ADDRESS", "VIN", "LOGICAL", "EID", "GID");
    for (const DoipEntity& e : found) {
        const std::string at = e.address + ":" + std::to_string(e.port);
        if (request.json) {
            const nlohmann::json line = {{"event", "entity"}, {"address", e.address}, {"port", e.port},
                                         {"vin", e.vin}, {"logical_address", hex16(e.logicalAddress)},
                                         {"eid", e.eid}, {"gid", e.gid}};
            std::fprintf(out, "%s\n", line.dump().c_str());
        } else {
            std::fprintf(out, "%-21s %-17s %-7s %-17s %s\n", at.c_str(), e.vin.c_str(), hex16(e.logicalAddress).c_str(),
                         e.eid.c_str(), e.gid.c_str());
        }
    }
    return 0;
}

}  // namespace brisa::cli
