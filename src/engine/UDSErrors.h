#pragma once
// Texts of the UDS negative response codes, one table for trace, window and runner.
#include <cstdint>
#include <map>
#include <string>

namespace UDSClientAccess {

class UDSErrors {
public:
    UDSErrors();
    // The code's text, or "Error code not found".
    std::string GetErrorDescription(std::int32_t errorCode) const;
    // The same from a table built once per process.
    static const std::string& Describe(std::int32_t errorCode);

    static constexpr const char* kNotFound = "Error code not found";

private:
    std::map<std::int32_t, std::string> errors_;
};

}  // namespace UDSClientAccess
