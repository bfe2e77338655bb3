#include "engine/ServiceHandlers.h"

namespace UDSClientAccess {

namespace {

// A new service: its handler's file, its declaration and one row here.
const ServiceEntry kTable[] = {
    {"10H", SERVICE_10},
    {"11H", SERVICE_11},
    {"27H", SERVICE_27},
    {"28H", SERVICE_28},
    {"31H", SERVICE_31},
    {"34H", SERVICE_34},
    {"35H", SERVICE_35},
    {"36H", SERVICE_36},
    {"37H", SERVICE_37},
    {"3EH", SERVICE_3E},
    {"85H", SERVICE_85},
    {"22H", SERVICE_22},
    {"2EH", SERVICE_2E},
};

}  // namespace

const std::span<const ServiceEntry> kServices{kTable};

const ServiceEntry* findService(std::string_view sid) {
    for (const ServiceEntry& entry : kServices)
        if (sid == entry.sid) return &entry;
    return nullptr;
}

}  // namespace UDSClientAccess
