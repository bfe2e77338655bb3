#pragma once
// The service handlers and the table that dispatches them by SID text.
// A new service is one file with its handler and one row in ServiceTable.cpp.
//
// Each handler takes a document holding only its service element and the engine
// whose job it runs (engine.job: the job's values), and returns UDS_POSITIVE_RESPONSE or UDS_NEGATIVE_RESPONSE. A
// malformed element throws; programming() turns that into the "Error: " box.
#include <cstddef>
#include <pugixml.hpp>
#include <span>
#include <string_view>

#include "models/Models.h"

namespace UDSClientAccess {

class UDSNavigator;

using ServiceHandler = UDSResponse (*)(const pugi::xml_document& service, UDSNavigator& engine);

struct ServiceEntry {
    const char* sid;  // compared case-sensitively, e.g. "10H"
    ServiceHandler handler;
};

// Session and control (SessionServices.cpp)
UDSResponse SERVICE_10(const pugi::xml_document& service, UDSNavigator& engine);
UDSResponse SERVICE_11(const pugi::xml_document& service, UDSNavigator& engine);
UDSResponse SERVICE_28(const pugi::xml_document& service, UDSNavigator& engine);
UDSResponse SERVICE_3E(const pugi::xml_document& service, UDSNavigator& engine);
UDSResponse SERVICE_85(const pugi::xml_document& service, UDSNavigator& engine);
// SecurityAccess.cpp
UDSResponse SERVICE_27(const pugi::xml_document& service, UDSNavigator& engine);
// RoutineControl.cpp
UDSResponse SERVICE_31(const pugi::xml_document& service, UDSNavigator& engine);
// DownloadServices.cpp
UDSResponse SERVICE_34(const pugi::xml_document& service, UDSNavigator& engine);
UDSResponse SERVICE_35(const pugi::xml_document& service, UDSNavigator& engine);
UDSResponse SERVICE_36(const pugi::xml_document& service, UDSNavigator& engine);
UDSResponse SERVICE_37(const pugi::xml_document& service, UDSNavigator& engine);
// DataIdentifierServices.cpp
UDSResponse SERVICE_22(const pugi::xml_document& service, UDSNavigator& engine);
UDSResponse SERVICE_2E(const pugi::xml_document& service, UDSNavigator& engine);
// ClearDiagnosticInformation.cpp
UDSResponse SERVICE_14(const pugi::xml_document& service, UDSNavigator& engine);

// In matching order; any SID text not listed is passed over.
extern const std::span<const ServiceEntry> kServices;

// The row for a SID text, or null.
const ServiceEntry* findService(std::string_view sid);

}  // namespace UDSClientAccess
