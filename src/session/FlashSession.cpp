#include "session/FlashSession.h"

#include <exception>

#include "vehicle/VehicleInterface.h"

namespace ZelvoBrisa {

IdentifierConversion convertIdentifiers(const RovadavDataModels::CanDeviceSettingsAttributes& saved) {
    IdentifierConversion converted;
    try {
        converted.ids.physical = HexStringToInt(saved.PhysicalCANID);
        converted.ids.response = HexStringToInt(saved.ResponseCANID);
        converted.ids.functional = HexStringToInt(saved.FunctionalCANID);
    } catch (const std::exception& e) {
        converted.ids = {};
        converted.error = e.what();
    }
    return converted;
}

ConnectStep connectStep(bool connected, std::atomic<std::int32_t>& initialConnection) {
    if (connected) {
        initialConnection.store(1);
        return ConnectStep::Connected;
    }
    return initialConnection.load() ? ConnectStep::ToleratedFailure : ConnectStep::FirstFailure;
}

bool isJobEndLine(const std::string& text) { return text.empty() || text == "Fail"; }

}  // namespace ZelvoBrisa
