/*
 * Checks the text that UDSErrors gives for each negative response code by comparing it with a
 * second table held in the test. The table is written out up to 0x94, two loops add the ranges
 * above it, and a sweep from -1 to 0x100 then asks both GetErrorDescription on an object and the
 * static Describe. A code without an entry has to give "Error code not found". A text changed in
 * the engine therefore has to be changed here too.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/UDSErrors.h"

using UDSClientAccess::UDSErrors;

TEST(UDSErrors, EveryCodeGivesItsTextOrNotFound) {
    // The comparison is exact, so small details count: the leading space in the texts for 0x14,
    // 0x59 and 0x5B to 0x5D, and the dash in the one for 0x57, written as its three UTF-8 bytes.
    std::map<int, std::string> expected = {
        {0x10, "General reject"},
        {0x11, "Service not supported"},
        {0x12, "Sub-function not supported"},
        {0x13, "Incorrect message length or invalid format"},
        {0x14, " responseTooLong"},
        {0x21, "Busy repeat request"},
        {0x22, "Conditions not correct"},
        {0x23, "Request not completed"},
        {0x24, "Request sequence error"},
        {0x25, "No response from subnet component"},
        {0x26, "Failure prevents execution of requested action"},
        {0x31, "Request out of range"},
        {0x33, "Security access denied"},
        {0x35, "Invalid key"},
        {0x36, "Exceed number of attempts"},
        {0x37, "Required time delay not expired"},
        {0x38, "secureDataTransmissionRequired"},
        {0x39, "secureDataTransmissionNotAllowed"},
        {0x4F, "SecurityAccessDeniedEnhancedSecurity"},
        {0x50, "Certificate verification failed - Invalid Time Period"},
        {0x51, "Certificate verification failed - Invalid Signature"},
        {0x52, "Certificate verification failed - Invalid Chain of Trust"},
        {0x53, "Certificate verification failed - Invalid Type"},
        {0x54, "Certificate verification failed - Invalid Format"},
        {0x55, "Certificate verification failed - Invalid Content"},
        {0x56, "Certificate verification failed - Invalid Scope"},
        {0x57, "Certificate verification failed \xE2\x80\x93 Invalid Certificate (revoked)"},
        {0x58, "Ownership verification failed"},
        {0x59, " Challenge calculation failed"},
        {0x5A, "Setting Access Rights failed"},
        {0x5B, " Session key creation / derivation failed"},
        {0x5C, " Configuration data usage failed"},
        {0x5D, " DeAuthentication failed"},
        {0x70, "Upload/download not accepted"},
        {0x71, "Transfer data suspended"},
        {0x72, "General programming failure"},
        {0x73, "Wrong block sequence counter"},
        {0x78, "Request correctly received, response pending"},
        {0x7A, "Sub-function not supported in current mode"},
        {0x7E, "Sub-function not supported in active session"},
        {0x7F, "Service not supported in active session"},
        {0x81, "RPM too high"},
        {0x82, "RPM too low"},
        {0x83, "Engine is running"},
        {0x84, "Engine is not running"},
        {0x85, "Engine run time too short"},
        {0x86, "Temperature too high"},
        {0x87, "Temperature too low"},
        {0x88, "Vehicle speed too high"},
        {0x89, "Vehicle speed too low"},
        {0x8A, "Throttle/Pedal too high"},
        {0x8B, "Throttle/Pedal too low"},
        {0x8C, "Transmission range not in neutral"},
        {0x8D, "Transmission range not in gear"},
        {0x8F, "Brake switch(es) not closed (brake pedal not pressed or not applied)"},
        {0x90, "Shifter lever not in park"},
        {0x91, "Torque converter clutch locked"},
        {0x92, "Voltage too high"},
        {0x93, "Voltage too low"},
        {0x94, "ResourceTemporarilyNotAvailable"},
    };
    // The ranges start at 0x95, right after the last written entry, because indexing would
    // overwrite an existing text. They end at 0xFE, so 0xFF has no entry and counts as not found.
    for (int code = 0x95; code <= 0xEF; ++code) expected[code] = "reservedForSpecificConditionsNotCorrect";
    for (int code = 0xF0; code <= 0xFE; ++code) expected[code] = "vehicleManufacturerSpecificConditionsNotCorrect";

    const UDSErrors errors;
    // The sweep takes one value on each side of a byte's range; code is an int so that -1 and
    // 0x100 do not wrap to 0xFF and 0x00.
    for (int code = -1; code <= 0x100; ++code) {
        // find leaves the map unchanged, while indexing would insert an empty text for each gap.
        auto it = expected.find(code);
        const std::string want = it == expected.end() ? "Error code not found" : it->second;
        EXPECT_EQ(errors.GetErrorDescription(code), want) << "code 0x" << std::hex << code;
        EXPECT_EQ(UDSErrors::Describe(code), want) << "code 0x" << std::hex << code;
    }
    // Spot checks of the gaps the table leaves.
    for (int code : {0x00, 0x0F, 0x15, 0x20, 0x27, 0x30, 0x32, 0x34, 0x3A, 0x4E,
                     0x5E, 0x6F, 0x74, 0x77, 0x79, 0x7B, 0x7D, 0x80, 0x8E, 0xFF})
        EXPECT_EQ(errors.GetErrorDescription(code), "Error code not found") << std::hex << code;
}
