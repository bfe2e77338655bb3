#include "engine/VehicleLink.h"

#include <atomic>
#include <thread>

#include "vehicle/VehicleInterface.h"

namespace UDSClientAccess {
namespace {

class VehicleInterfaceLink final : public VehicleLink {
public:
    bool send(const std::uint8_t* data, std::uint16_t length) override { return Send_Data_I15765(data, length); }
    bool read(std::uint8_t* buffer, std::size_t capacity, std::uint16_t& length, std::uint16_t timeoutMs) override {
        return Read_Data_I15765(buffer, capacity, length, timeoutMs);
    }
    DeviceStatus disconnect() override { return DisConnect_Device(); }
    void startKeepAlive() override { create_tester_present_thread(); }
    void abort() override { Abort_Fun(); }
    bool loadSecurityLibrary(const std::string& path) override { return Load_security_dll(path); }
    std::string securityLibraryProblem() override { return Security_Load_Problem(); }
    bool computeKey(const std::uint8_t* seed, std::uint32_t seedSize, std::uint32_t securityLevel, std::uint8_t* key,
                    std::uint32_t maxKeySize, std::uint32_t& actualKeySize) override {
        return AES_SEC_FUNCTION(seed, seedSize, securityLevel, nullptr, key, maxKeySize, actualKeySize);
    }
};

VehicleInterfaceLink realLink;
std::atomic<VehicleLink*> installedLink{nullptr};

void realSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
std::atomic<SleepFunction> installedSleep{nullptr};

}  // namespace

VehicleLink& vehicleLink() {
    VehicleLink* link = installedLink.load();
    return link ? *link : realLink;
}

VehicleLink* setVehicleLink(VehicleLink* link) { return installedLink.exchange(link); }

void setSleepFunction(SleepFunction sleep) { installedSleep.store(sleep); }

void pause(std::chrono::milliseconds duration) {
    SleepFunction sleep = installedSleep.load();
    (sleep ? sleep : realSleep)(duration);
}

}  // namespace UDSClientAccess
