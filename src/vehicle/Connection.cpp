// The channel's connection and exchange.
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/Notifier.h"
#include "vehicle/PassThruChannel.h"
#include "vehicle/VehicleInterface.h"

namespace brisa::vehicle {
namespace {

// Writes the identifier most significant byte first, as J2534 expects at the start of the message
// data: 0x7E8 becomes 00 00 07 E8.
void putId(unsigned char* data, std::uint32_t id) {
    data[0] = static_cast<unsigned char>(id >> 24);
    data[1] = static_cast<unsigned char>(id >> 16);
    data[2] = static_cast<unsigned char>(id >> 8);
    data[3] = static_cast<unsigned char>(id);
}

}  // namespace

// Connection errors are reported from here before Close or unload runs, while the library is still
// loaded and can supply its own text. The caller holds callMutex_, which guards lastError_.
void PassThruChannel::noteFailure(const char* call, long rc) {
    lastError_ = std::string(call) + " failed with status " + std::to_string(rc);
    if (std::string text = hDll.lastErrorText(); !text.empty()) lastError_ += ": " + text;
    brisa::platform::diag(lastError_);
}

void PassThruChannel::noteExchangeFailure(const char* call, long rc) {
    std::string text = std::string(call) + " failed with status " + std::to_string(rc);
    if (std::string why = hDll.lastErrorText(); !why.empty()) text += ": " + why;
    noteExchangeFailure(std::move(text));
}

void PassThruChannel::noteExchangeFailure(std::string text) {
    std::lock_guard lock(failureMutex_);
    exchangeFailure_ = std::move(text);
}

std::string PassThruChannel::exchangeFailure() const {
    std::lock_guard lock(failureMutex_);
    return exchangeFailure_;
}

void PassThruChannel::fillFilter(std::uint32_t pattern, std::uint32_t flowControl) {
    for (PASSTHRU_MSG* m : {&pMsgMask, &pMsgPattern, &flowControlMsg}) {
        std::memset(m, 0, sizeof *m);
        m->ProtocolID = j2534::ISO15765;
        m->TxFlags = txFlags();
        m->DataSize = 4;
    }
    putId(pMsgMask.Data, 0xFFFFFFFFu);
    putId(pMsgPattern.Data, pattern);
    putId(flowControlMsg.Data, flowControl);
}

unsigned long PassThruChannel::txFlags() const {
    return (pad_ ? j2534::ISO15765_FRAME_PAD : 0) | (extended_ ? j2534::CAN_29BIT_ID : 0);
}

long PassThruChannel::startFlowControlFilter() {
    return hDll.StartMsgFilter(channelId, j2534::FLOW_CONTROL_FILTER, &pMsgMask, &pMsgPattern, &flowControlMsg,
                               &filterId);
}

bool PassThruChannel::initLocked() {
    hDll.unload();
    openName_.reset();
    const std::shared_ptr<const std::vector<J2534Device>> listed =
        devices_ ? devices_ : std::make_shared<const std::vector<J2534Device>>(ListDevices());
    const std::vector<J2534Device>& devices = *listed;
    const std::optional<std::size_t> chosen = ChooseDevice(devices, selection_);
    const std::string path = chosen ? devices[*chosen].FunctionLibrary : std::string();
    if (path.empty()) {
        const std::string name = selection_.empty() ? std::string("J2534") : selection_;
        lastError_ = chosen ? "the PassThru device " + name + " has no FUNCTION_LIB"
                            : "no PassThru device named " + name + " is registered";
        brisa::platform::diag(lastError_);
        return false;
    }
    const int bits = devices[*chosen].ULongBits;
    openName_ = devices[*chosen].DeviceName;
    std::string why;
    if (!hDll.load(brisa::platform::expandHome(path).string(), bits, why)) {
        lastError_ = "PassThru library " + path + " cannot be used: " + why;
        brisa::platform::diag(lastError_);
        return false;
    }
    return true;
}

namespace {

// Why a J2534 04.04 ISO 15765 channel cannot carry bus; empty when it can.
std::string unsupported(const brisa::BusConfig& bus) {
    if (bus.format != brisa::FrameFormat::Classic) return "the PassThru channel carries classic CAN only, not CAN FD";
    if (bus.addressing != brisa::CanAddressing::Normal)
        return "the PassThru channel supports normal addressing only";
    if (bus.padding && *bus.padding != 0x00) return "the PassThru channel pads frames with 0x00 only";
    return {};
}

}  // namespace

PassThruChannel::ConnectResult PassThruChannel::connectLocked(const brisa::BusConfig& bus) {
    if (std::string why = unsupported(bus); !why.empty()) {
        lastError_ = std::move(why);
        brisa::platform::diag(lastError_);
        return ConnectResult::Failed;
    }
    if (!initLocked()) return ConnectResult::Failed;
    const bool extended = bus.idWidth == brisa::IdWidth::Extended29;
    pad_ = bus.padding.has_value();
    extended_ = extended;
    const std::uint32_t physical = bus.physicalId, response = bus.responseId, functional = bus.functionalId;
    // Not const in the prototype, but libraries only read the name.
    long rc = hDll.Open(openName_ ? const_cast<char*>(openName_->c_str()) : nullptr, &deviceId);
    if (rc != j2534::STATUS_NOERROR) {
        noteFailure("PassThruOpen", rc);
        hDll.unload();
        return ConnectResult::Failed;
    }
    rc = hDll.Connect(deviceId, j2534::ISO15765, extended ? j2534::CAN_29BIT_ID : 0, bus.bitRate, &channelId);
    if (rc != j2534::STATUS_NOERROR) {
        noteFailure("PassThruConnect", rc);
        hDll.Close(deviceId);
        hDll.unload();
        return ConnectResult::Failed;
    }
    rc = hDll.Ioctl(channelId, j2534::CLEAR_MSG_FILTERS, &configList, nullptr);
    if (rc != j2534::STATUS_NOERROR) {
        noteFailure("PassThruIoctl CLEAR_MSG_FILTERS", rc);
        return ConnectResult::NeedsClosing;
    }

    filterId = 0;
    fillFilter(response, physical);
    B_PHYSICAL_ID = physical;
    B_RESPONSE_ID = response;
    B_FUNCTIONAL_ID = functional;
    maxMessage_ = bus.maxMessageSize;
    rc = startFlowControlFilter();
    if (rc != j2534::STATUS_NOERROR) {
        noteFailure("PassThruStartMsgFilter", rc);
        return ConnectResult::NeedsClosing;
    }

    configs[0].Parameter = j2534::DATA_RATE;
    configs[0].Value = 1;
    configList.NumOfParams = 1;
    configList.ConfigPtr = configs;
    rc = hDll.Ioctl(channelId, j2534::GET_CONFIG, &configList, nullptr);
    if (rc != j2534::STATUS_NOERROR) {
        noteFailure("PassThruIoctl GET_CONFIG", rc);
        return ConnectResult::NeedsClosing;
    }

    // Functional requests get their own flow control; not every device takes
    // a second filter, and the physical exchange works without it.
    filterId = 0;
    fillFilter(response + 1, functional);
    startFlowControlFilter();
    return ConnectResult::Connected;
}

bool PassThruChannel::sendTo(std::uint32_t canId, PASSTHRU_MSG* records, const std::uint8_t* inputList,
                             std::uint16_t length, bool clearQueues) {
    if (value_) return false;
    if (length > kMaxRequestLength || (!inputList && length)) return false;
    try {
        std::lock_guard lock(callMutex_);
        if (value_) return false;
        if (!hDll.loaded()) {
            if (clearQueues) noteExchangeFailure("the PassThru device is not connected");
            return false;
        }
        if (clearQueues) {
            // Whatever the ECU sent earlier and nobody read must not answer this request.
            hDll.Ioctl(channelId, j2534::CLEAR_RX_BUFFER, nullptr, nullptr);
            hDll.Ioctl(channelId, j2534::CLEAR_TX_BUFFER, nullptr, nullptr);
        }
        std::memset(records, 0, sizeof(PASSTHRU_MSG) * 5);
        PASSTHRU_MSG& m = records[0];
        m.ProtocolID = j2534::ISO15765;
        m.TxFlags = txFlags();
        putId(m.Data, canId);
        if (length) std::memcpy(m.Data + 4, inputList, length);
        m.DataSize = length + 4u;
        unsigned long count = 1;
        const long rc = hDll.WriteMsgs(channelId, records, &count, 0);
        // The keep-alive's own failures are not the job's reason.
        if (rc != j2534::STATUS_NOERROR && clearQueues) noteExchangeFailure("PassThruWriteMsgs", rc);
        return rc == j2534::STATUS_NOERROR;
    } catch (...) {
        brisa::platform::showPopup();
        return false;
    }
}

long PassThruChannel::readOne(std::uint16_t timeout, unsigned long& count) {
    std::memset(pMsg, 0, sizeof pMsg);
    pMsg[0].ProtocolID = j2534::ISO15765;
    count = 1;
    const long rc = hDll.ReadMsgs(channelId, pMsg, &count, timeout);
    // Nothing in time is the ECU's silence; anything else is the interface's reason.
    if (rc != j2534::STATUS_NOERROR && rc != j2534::ERR_TIMEOUT && rc != j2534::ERR_BUFFER_EMPTY)
        noteExchangeFailure("PassThruReadMsgs", rc);
    return rc;
}

// Only stores the name. initLocked uses it at the next init or connect, so an open connection
// stays on its device.
void PassThruChannel::selectDevice(const std::string& name) {
    std::lock_guard lock(callMutex_);
    selection_ = name;
}

void PassThruChannel::useDevices(std::shared_ptr<const std::vector<J2534Device>> devices) {
    std::lock_guard lock(callMutex_);
    devices_ = std::move(devices);
}

std::shared_ptr<const std::vector<J2534Device>> PassThruChannel::devices() const {
    {
        std::lock_guard lock(callMutex_);
        if (devices_) return devices_;
    }
    return std::make_shared<const std::vector<J2534Device>>(ListDevices());
}

std::string PassThruChannel::selectedDevice() const {
    std::lock_guard lock(callMutex_);
    return selection_;
}

bool PassThruChannel::init() {
    std::lock_guard lock(callMutex_);
    return initLocked();
}

bool PassThruChannel::deinit() {
    std::lock_guard lock(callMutex_);
    return hDll.unload();
}

std::string PassThruChannel::lastError() const {
    std::lock_guard lock(callMutex_);
    return lastError_;
}

DeviceStatus PassThruChannel::connect(const brisa::BusConfig& bus) {
    ConnectResult result;
    {
        std::lock_guard lock(callMutex_);
        result = connectLocked(bus);
    }
    if (result == ConnectResult::NeedsClosing) disconnect();
    return result == ConnectResult::Connected ? DEVICE_SUCCESS : DEVICE_FAILED;
}

DeviceStatus PassThruChannel::disconnect() {
    // Lifts an earlier abort, even if no library is loaded; while value_ is set, sends and reads
    // are refused.
    value_ = false;
    try {
        {
            std::lock_guard lock(callMutex_);
            if (!hDll.loaded()) return DEVICE_FAILED;
            // The channel belongs to the device, so it is disconnected before the device is
            // closed.
            long rc = hDll.Disconnect(channelId);
            if (rc != j2534::STATUS_NOERROR) {
                noteFailure("PassThruDisconnect", rc);
                return DEVICE_FAILED;
            }
            rc = hDll.Close(deviceId);
            if (rc != j2534::STATUS_NOERROR) {
                noteFailure("PassThruClose", rc);
                return DEVICE_FAILED;
            }
        }
        // Not under callMutex_: the keep-alive may be waiting for it to finish its send.
        stopKeepAlive();
        // deinit locks callMutex_ again, and it comes after the keep-alive has stopped so that no
        // send of its own meets an unloaded library.
        return deinit() ? DEVICE_SUCCESS : DEVICE_FAILED;
    } catch (...) {
        brisa::platform::showPopup();
        return DEVICE_SUCCESS;
    }
}

bool PassThruChannel::send(const std::uint8_t* data, std::uint16_t length) {
    noteExchangeFailure(std::string());
    return sendTo(B_PHYSICAL_ID, pMsg, data, length, true);
}

// Uses pMsgRx rather than pMsg, because read may be filling pMsg on another thread while the
// keep-alive sends.
bool PassThruChannel::sendFunctional(const std::uint8_t* data, std::uint16_t length) {
    // No queue clearing here: the keep-alive sends while the job may be
    // waiting for an answer, which clearing would throw away.
    return sendTo(B_FUNCTIONAL_ID, pMsgRx, data, length, false);
}

bool PassThruChannel::read(std::uint8_t* OutputList, std::size_t capacity, std::uint16_t& Lenght,
                           std::uint16_t Timeout) {
    Lenght = 0;
    if (value_) return false;
    try {
        if (!hDll.loaded()) {
            noteExchangeFailure("the PassThru device is not connected");
            return false;
        }
        unsigned long count = 0;
        if (readOne(Timeout, count) != j2534::STATUS_NOERROR || count < 1) return false;
        // Data size 4 is an indication (identifier, no payload); skip one.
        if (pMsg[0].DataSize == 4 && (readOne(Timeout, count) != j2534::STATUS_NOERROR || count < 1)) return false;
        const unsigned long size = pMsg[0].DataSize;
        if (size < 4 || size > j2534::kMessageDataSize) return false;
        const std::size_t n = size - 4;
        if (n > capacity) throw ReceiveBufferTooSmall();
        if (n) std::memcpy(OutputList, pMsg[0].Data + 4, n);
        Lenght = static_cast<std::uint16_t>(n);
        return true;
    } catch (const ReceiveBufferTooSmall&) {
        throw;
    } catch (...) {
        brisa::platform::showPopup();
        Lenght = 0;
        return false;
    }
}

void PassThruChannel::abort() {
    // Set before the keep-alive is stopped, so new sends and reads are already refused meanwhile.
    // It does not interrupt a library call in progress.
    value_ = true;
    stopKeepAlive();
}

bool PassThruChannel::clearAbort() {
    value_ = false;
    std::lock_guard lock(callMutex_);
    return hDll.loaded();
}

}  // namespace brisa::vehicle

