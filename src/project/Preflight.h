#pragma once
// Checks a Flash command makes before anything is connected or sent, so a job
// never erases an ECU and then finds it cannot finish.
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "project/XMLFileOperation.h"

namespace ZelvoBrisa {

// Bit-rate texts of a project's Communication/BuadRate, in their order.
inline constexpr std::array<const char*, 4> kBaudRates = {"125Kbps", "250Kbps", "500Kbps", "1000Kbps"};

bool isKnownBaudRate(const std::string& text);

// Each returns the reason the job must not start, or nothing.
std::optional<std::string> baudRateProblem(const std::string& text);
// templateCount: templates found by the last catalogue scan.
std::size_t templateCount(const TemplateCatalogue& catalogue);
std::optional<std::string> templateCatalogueProblem(std::size_t templateCount);
// Only where the project runs Security Access (SID 27H) with a library named:
// it must be trusted, load and export GenerateKeyEx. An empty library means the fallback key.
std::optional<std::string> seedKeyProblem(const std::string& projectPath, const std::string& library);

// True when any procedure of the project lists a service with SID 27H.
bool projectUsesSecurityAccess(const std::string& projectPath);

}  // namespace ZelvoBrisa
