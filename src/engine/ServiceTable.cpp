#include "engine/ServiceHandlers.h"

namespace UDSClientAccess {

namespace {

// A new service: its handler's file, its declaration and one row here.
const ServiceEntry kTable[] = {
    {.sid = "10H", .handler = SERVICE_10},
    {.sid = "11H", .handler = SERVICE_11},
    {.sid = "27H", .handler = SERVICE_27},
    {.sid = "28H", .handler = SERVICE_28},
    {.sid = "31H", .handler = SERVICE_31},
    {.sid = "34H", .handler = SERVICE_34},
    {.sid = "35H", .handler = SERVICE_35},
    {.sid = "36H", .handler = SERVICE_36},
    {.sid = "37H", .handler = SERVICE_37},
    {.sid = "3EH", .handler = SERVICE_3E},
    {.sid = "85H", .handler = SERVICE_85},
    {.sid = "22H", .handler = SERVICE_22},
    {.sid = "2EH", .handler = SERVICE_2E},
    {.sid = "14H", .handler = SERVICE_14},
};

}  // namespace

const std::span<const ServiceEntry> kServices{kTable};

const ServiceEntry* findService(std::string_view sid) {
    for (const ServiceEntry& entry : kServices)
        if (sid == entry.sid) return &entry;
    return nullptr;
}

}  // namespace UDSClientAccess
