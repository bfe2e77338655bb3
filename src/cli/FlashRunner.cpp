#include "cli/FlashRunner.h"

#include <cstdio>
#include <vector>

#include "session/FlashFlow.h"
#include "session/FlashSession.h"
#include "vehicle/VehicleInterface.h"

namespace brisa::cli {

void ReporterEvents::finished(const UDSClientAccess::JobOutcome& outcome, const ZelvoBrisa::FlowSummary& s) {
    reporter_.summary(runSummary(s, outcome));
}

int exitCode(ZelvoBrisa::FlowEnd end) {
    switch (end) {
    case ZelvoBrisa::FlowEnd::Flashed: return EXIT_FLASHED;
    case ZelvoBrisa::FlowEnd::Failed: return EXIT_FAILED;
    case ZelvoBrisa::FlowEnd::Interrupted: return EXIT_INTERRUPTED;
    case ZelvoBrisa::FlowEnd::NotStarted: return EXIT_NOT_STARTED;
    }
    return EXIT_FAILED;
}

RunSummary runSummary(const ZelvoBrisa::FlowSummary& s, const UDSClientAccess::JobOutcome& outcome) {
    RunSummary summary{ZelvoBrisa::flowEndName(s.end), s.bytes, s.totalBytes, s.duration, s.warning, {}, {}, {}, {}, {}};
    summary.stage = outcome.stage;
    if (outcome.service) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(*outcome.service));
        summary.service = hex;
    }
    if (outcome.nrc) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(*outcome.nrc));
        summary.nrc = hex;
    }
    summary.nrcText = outcome.nrcText;
    summary.linkError = outcome.linkError;
    return summary;
}

int runFlash(ZelvoBrisa::FlashSession& session, const RunOptions& options, RunReporter& reporter,
             const std::atomic<int>& interrupt) {
    ReporterEvents events(reporter);
    ZelvoBrisa::FlashFlow flow(session, events);
    return exitCode(flow.run(options, interrupt).end);
}

int listDevices(std::FILE* out, const std::optional<std::string>& device) {
    const std::vector<J2534Device> devices = ListDevices();
    const std::optional<std::size_t> chosen = ChooseDevice(devices, device.value_or(""));
    std::fprintf(out, "PassThru search path:");
    for (const auto& p : PassThruSearchPath()) std::fprintf(out, " %s", p.c_str());
    std::fprintf(out, "\n");
    if (devices.empty()) {
        std::fprintf(out, "no PassThru device registered\n");
        return 1;
    }
    // NAME and FILE are what --device accepts.
    std::fprintf(out, "  %-12s %-12s %-20s %s\n", "NAME", "FILE", "VENDOR", "LIBRARY");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const J2534Device& d = devices[i];
        const std::string opens = d.DeviceName ? ", opens \"" + *d.DeviceName + "\"" : std::string();
        std::fprintf(out, "%s %-12s %-12s %-20s %s (%d-bit, ISO15765 %s%s) [%s]\n", chosen == i ? "*" : " ",
                     d.Name.c_str(), d.DescriptorStem().c_str(), d.Vendor.c_str(), d.FunctionLibrary.c_str(),
                     d.ULongBits, d.ISO15765 ? "yes" : "no", opens.c_str(), d.DescriptorPath.c_str());
    }
    if (!chosen) {
        if (device)
            std::fprintf(out, "no device has the NAME or file name %s: a job with --device %s cannot connect\n",
                         device->c_str(), device->c_str());
        else
            std::fprintf(out, "no device is named J2534: a job cannot connect\n");
    }
    return 0;
}

}  // namespace brisa::cli
