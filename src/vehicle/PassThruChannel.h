#pragma once
// One PassThru device with one ISO 15765 channel: the library binding, the
// handles, the identifiers of the connection, the abort flag and the
// keep-alive. Several channels may live in one process, each on its own
// device; connect before a job, close at its end.
//
// Locking: every library call that sends or changes the connection runs under
// callMutex_, so the job thread and the keep-alive thread never write into the
// library at the same time and the library is never swapped or unloaded under
// a sender. Reads do not take it: a read waits up to its timeout, and holding
// the lock that long would delay the keep-alive frames.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/BusConfig.h"
#include "models/Models.h"
#include "vehicle/PassThruBinding.h"
#include "vehicle/VehicleInterface.h"

// The keep-alive's shared state; one per channel.
class ThreadHelper {
public:
    std::atomic<bool> stopFlag{false};
    std::thread GlobalThread;
};

namespace brisa::vehicle {

class PassThruChannel {
public:
    PassThruChannel() = default;
    // Stops the keep-alive; a connection still open is left to the library's unload.
    ~PassThruChannel();
    PassThruChannel(const PassThruChannel&) = delete;
    PassThruChannel& operator=(const PassThruChannel&) = delete;

    // The device connect() uses (see ChooseDevice); empty means "J2534".
    void selectDevice(const std::string& name);
    std::string selectedDevice() const;
    // The registered devices this channel chooses from: those given to
    // useDevices (a station lists them once for all its channels), else a
    // fresh ListDevices() at each call.
    void useDevices(std::shared_ptr<const std::vector<J2534Device>> devices);
    std::shared_ptr<const std::vector<J2534Device>> devices() const;
    // Loads the library of the selected device and resolves its entry points.
    bool init();
    bool deinit();
    // What went wrong in the last failed connect or close: the call, its
    // status and the library's own text (PassThruGetLastError), kept after the
    // library is unloaded; also written as a diagnostic line.
    std::string lastError() const;

    // Opens the device and connects one ISO 15765 channel for bus: its bit
    // rate, 29-bit identifiers when it says so, the flow-control filters of
    // its identifiers, padding when it pads. A bus this channel cannot carry
    // (CAN FD, addressing other than normal, a padding byte other than 0x00)
    // fails before the library is loaded, with lastError() saying why.
    DeviceStatus connect(const brisa::BusConfig& bus);
    // The largest message of the bus last connected (its BusConfig's), service id included.
    std::size_t maxMessageSize() const { return maxMessage_.load(); }
    // DEVICE_FAILED when nothing is connected (after clearing the abort flag).
    DeviceStatus disconnect();

    // To the physical id, after clearing the receive and transmit queues.
    bool send(const std::uint8_t* data, std::uint16_t length);
    // To the functional id; leaves the queues alone so a pending answer survives.
    bool sendFunctional(const std::uint8_t* data, std::uint16_t length);
    // Waits up to timeoutMs for one message (one indication skipped). Throws
    // ReceiveBufferTooSmall when the message does not fit in capacity bytes.
    bool read(std::uint8_t* buffer, std::size_t capacity, std::uint16_t& length, std::uint16_t timeoutMs);
    // Every later send and read fails at once (until disconnect or
    // clearAbort), and the keep-alive stops.
    void abort();
    bool abortRequested() const { return value_; }
    // Why the last physical send or a read after it failed: the call, its
    // status and the library's own text. Empty when they succeeded, when a
    // read only timed out, or after an abort; each physical send starts afresh.
    std::string exchangeFailure() const;
    // Sends and reads work again (the fail procedure after an abort); false
    // when no device is connected.
    bool clearAbort();

    void startKeepAlive();
    void stopKeepAlive();
    ThreadHelper& keepAlive() { return threadHelper_; }
    // The keep-alive thread's body; ends when stopKeepAlive() asks it to.
    void keepAliveBody();

private:
    enum class ConnectResult { Connected, Failed, NeedsClosing };

    bool initLocked();
    ConnectResult connectLocked(const brisa::BusConfig& bus);
    void noteFailure(const char* call, long rc);
    void fillFilter(std::uint32_t pattern, std::uint32_t flowControl);
    // TxFlags of every message record of the connection: padding, 29-bit identifiers.
    unsigned long txFlags() const;
    long startFlowControlFilter();
    bool sendTo(std::uint32_t canId, PASSTHRU_MSG* records, const std::uint8_t* data, std::uint16_t length,
                bool clearQueues);
    long readOne(std::uint16_t timeout, unsigned long& count);
    // Keeps why an exchange call failed (on the calling thread: the library's
    // text is that thread's last error).
    void noteExchangeFailure(const char* call, long rc);
    void noteExchangeFailure(std::string text);

    mutable std::mutex callMutex_;
    PassThruLibrary hDll;
    unsigned long deviceId = 0;
    unsigned long channelId = 0;
    unsigned long filterId = 0;
    std::uint32_t B_PHYSICAL_ID = 0;
    std::uint32_t B_RESPONSE_ID = 0;
    std::uint32_t B_FUNCTIONAL_ID = 0;
    // What the connected bus asks of each message record (set by connect, read by the sends).
    std::atomic<bool> pad_{true};
    std::atomic<bool> extended_{false};
    std::atomic<std::size_t> maxMessage_{brisa::BusConfig{}.maxMessageSize};
    PASSTHRU_MSG pMsgMask{};
    PASSTHRU_MSG pMsgPattern{};
    PASSTHRU_MSG flowControlMsg{};
    SCONFIG configs[10]{};
    SCONFIG_LIST configList{};
    // The physical send and the read share pMsg (both on the job thread); the
    // functional send has its own records so a keep-alive never overwrites them.
    PASSTHRU_MSG pMsg[5]{};
    PASSTHRU_MSG pMsgRx[5]{};
    // The abort flag.
    std::atomic<bool> value_{false};
    std::string lastError_;  // under callMutex_
    mutable std::mutex failureMutex_;
    std::string exchangeFailure_;  // under failureMutex_
    std::string selection_;  // under callMutex_
    std::shared_ptr<const std::vector<J2534Device>> devices_;  // under callMutex_
    // The chosen device's DEVICE_NAME, kept alive for PassThruOpen.
    std::optional<std::string> openName_;

    ThreadHelper threadHelper_;
    // Serialises start and stop: abort (window's thread) and closing (job
    // thread) may both stop at once, and a std::thread is joined only once.
    std::mutex threadMutex_;
    // Guards the wait on stopFlag, so a stop request cannot slip in unseen.
    std::mutex waitMutex_;
    std::condition_variable wake_;
};

}  // namespace brisa::vehicle
