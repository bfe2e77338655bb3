// The J2534 04.04 entry points, native layout ("unsigned long" as the
// platform has it), of every Brisa PassThru library. Several devices may be
// open at once, one per bus; the library's backend() says what a name opens.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "passthru/Backend.h"

using namespace j2534;
using brisa::passthru::backend;
using brisa::passthru::Device;
using brisa::passthru::fail;

// C linkage keeps the names unmangled, so a program that looks the entry points up by name finds
// them. Default visibility exports them even when the library is built with hidden symbols.
#define BRISA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct OpenDevice {
    // Identifies the bus for as long as the entry exists; busTaken compares it with the key of a
    // new open.
    std::string bus;  // OpenTarget::key
    std::shared_ptr<Device> device;
};

// Guards devices, connecting and nextDeviceId. It is held for lookups and edits, not while a bus
// is being opened or a device call runs, so one slow device does not block the others.
std::mutex registryMutex;
// Keyed by device handle. An entry is added once its device has opened and is taken out before
// that device is closed.
std::map<unsigned long, OpenDevice> devices;
// Buses being connected to, outside the lock, so that one slow connect does
// not hold up the other devices; still counts as open for a second opener.
std::set<std::string> connecting;
// Not lowered by a close, so a closed handle is not handed out to the next device. The first
// device gets 0x10000 + 1 = 0x10001.
unsigned long nextDeviceId = 1;

// The caller must hold registryMutex, and must keep it until the bus is reserved, or the answer
// may be stale.
bool busTaken(const std::string& bus) {
    if (connecting.contains(bus)) return true;
    for (const auto& [id, d] : devices)
        if (d.bus == bus) return true;
    return false;
}

// Returns a shared reference, so the device outlives a PassThruClose that another thread makes
// during the call.
std::shared_ptr<Device> deviceById(unsigned long id) {
    std::lock_guard lock(registryMutex);
    const auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.device;
}

// Copies the device references under the lock, then asks each device in turn. The copies keep the
// devices alive if one is closed meanwhile. Null means that no open device knows the channel.
std::shared_ptr<Device> deviceByChannel(unsigned long channel) {
    // Asked outside the registry lock: hasChannel waits for the device's own lock.
    std::vector<std::shared_ptr<Device>> all;
    {
        std::lock_guard lock(registryMutex);
        for (const auto& [id, d] : devices) all.push_back(d.device);
    }
    for (auto& d : all)
        if (d->hasChannel(channel)) return d;
    return nullptr;
}

void copyText(char* dst, const char* src) {
    std::strncpy(dst, src, brisa::isotp::kMaxErrorText);
    dst[brisa::isotp::kMaxErrorText] = '\0';
}

}  // namespace

// Works in three steps: reserve the bus under the lock, connect without it, then lock again to
// replace the reservation with a device entry. *pDeviceID is written only on success.
BRISA_EXPORT long PassThruOpen(void* pName, unsigned long* pDeviceID) {
    if (!pDeviceID) return fail(ERR_NULL_PARAMETER, "pDeviceID is null");
    brisa::passthru::OpenTarget where;
    if (const long rc = backend().resolve(static_cast<const char*>(pName), where); rc != STATUS_NOERROR) return rc;
    const std::string bus = where.key;
    {
        // A physical interface cannot be opened twice either.
        std::lock_guard lock(registryMutex);
        if (busTaken(bus)) return fail(ERR_DEVICE_IN_USE, backend().inUseText());
        // Made under the same lock as the check, so two threads opening one bus cannot both get
        // past it.
        connecting.insert(bus);
    }
    std::shared_ptr<Device> d;
    std::unique_ptr<brisa::passthru::FrameTransport> transport;
    long rc = backend().open(where, transport);
    // Runs only with an opened transport, whose ownership passes to the device. rc then holds the
    // result of whichever step came last.
    if (rc == STATUS_NOERROR) rc = Device::open(std::move(transport), backend().options(), d);
    std::lock_guard lock(registryMutex);
    // Done on failure too, or the bus would count as in use for the rest of the process. On
    // success the devices entry follows under the same lock, so the bus does not look free in
    // between.
    connecting.erase(bus);
    if (rc != STATUS_NOERROR) return rc;
    // Device handles live apart from channel handles (those count from 1 too,
    // but are only ever looked up as channels).
    const unsigned long id = 0x10000 + nextDeviceId++;
    devices[id] = {bus, std::move(d)};
    *pDeviceID = id;
    return STATUS_NOERROR;
}

BRISA_EXPORT long PassThruClose(unsigned long DeviceID) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard lock(registryMutex);
        const auto it = devices.find(DeviceID);
        if (it == devices.end()) return fail(ERR_INVALID_DEVICE_ID, "no such device");
        // Moving the reference out means that the erase below cannot destroy the device while the
        // registry is locked.
        d = std::move(it->second.device);
        devices.erase(it);
    }
    // Closed explicitly because calls on other threads may still hold references, which would put
    // off the destructor.
    d->close();
    return STATUS_NOERROR;
}

BRISA_EXPORT long PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                                  unsigned long BaudRate, unsigned long* pChannelID) {
    auto d = deviceById(DeviceID);
    if (!d) return fail(ERR_INVALID_DEVICE_ID, "no such device");
    if (!pChannelID) return fail(ERR_NULL_PARAMETER, "pChannelID is null");
    return d->connect(ProtocolID, Flags, BaudRate, *pChannelID);
}

BRISA_EXPORT long PassThruDisconnect(unsigned long ChannelID) {
    auto d = deviceByChannel(ChannelID);
    if (!d) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    return d->disconnect(ChannelID);
}

// The handle is checked before the pointers, so a bad channel with null pointers reports
// ERR_INVALID_CHANNEL_ID. The count goes on by reference, which lets the device change the
// caller's number.
BRISA_EXPORT long PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                   unsigned long Timeout) {
    auto d = deviceByChannel(ChannelID);
    if (!d) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    if (!pMsg || !pNumMsgs) return fail(ERR_NULL_PARAMETER, "pMsg or pNumMsgs is null");
    return d->read(ChannelID, pMsg, *pNumMsgs, Timeout);
}

BRISA_EXPORT long PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                    unsigned long Timeout) {
    auto d = deviceByChannel(ChannelID);
    if (!d) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    if (!pMsg || !pNumMsgs) return fail(ERR_NULL_PARAMETER, "pMsg or pNumMsgs is null");
    return d->write(ChannelID, pMsg, *pNumMsgs, Timeout);
}

// Refuses before looking at any argument, so even an unknown channel gets ERR_NOT_SUPPORTED.
BRISA_EXPORT long PassThruStartPeriodicMsg(unsigned long /*ChannelID*/, PASSTHRU_MSG* /*pMsg*/,
                                           unsigned long* /*pMsgID*/, unsigned long /*TimeInterval*/) {
    return fail(ERR_NOT_SUPPORTED, "periodic messages are not supported");
}

BRISA_EXPORT long PassThruStopPeriodicMsg(unsigned long /*ChannelID*/, unsigned long /*MsgID*/) {
    return fail(ERR_NOT_SUPPORTED, "periodic messages are not supported");
}

BRISA_EXPORT long PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG* pMaskMsg,
                                         PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                                         unsigned long* pFilterID) {
    auto d = deviceByChannel(ChannelID);
    if (!d) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    if (!pFilterID) return fail(ERR_NULL_PARAMETER, "pFilterID is null");
    // Only pFilterID is checked here, since it is dereferenced for the call; the three message
    // pointers reach the device as given, null included.
    return d->startFilter(ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, *pFilterID);
}

BRISA_EXPORT long PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID) {
    auto d = deviceByChannel(ChannelID);
    if (!d) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    return d->stopFilter(ChannelID, FilterID);
}

BRISA_EXPORT long PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long /*PinNumber*/,
                                                unsigned long /*Voltage*/) {
    // Checked first so that a bad handle is told apart from a missing feature.
    if (!deviceById(DeviceID)) return fail(ERR_INVALID_DEVICE_ID, "no such device");
    return fail(ERR_NOT_SUPPORTED, backend().noProgrammingVoltageText());
}

BRISA_EXPORT long PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                      char* pApiVersion) {
    if (!deviceById(DeviceID)) return fail(ERR_INVALID_DEVICE_ID, "no such device");
    if (!pFirmwareVersion || !pDllVersion || !pApiVersion) return fail(ERR_NULL_PARAMETER, "a version buffer is null");
    copyText(pFirmwareVersion, BRISA_VERSION);
    copyText(pDllVersion, BRISA_VERSION);
    copyText(pApiVersion, "04.04");
    return STATUS_NOERROR;
}

// Must be called on the thread whose call failed, as the text is kept per thread. The null case
// returns its code without fail(), which leaves the stored text as it was; reading the text does
// not clear it either.
BRISA_EXPORT long PassThruGetLastError(char* pErrorDescription) {
    if (!pErrorDescription) return ERR_NULL_PARAMETER;
    copyText(pErrorDescription, brisa::passthru::lastError().c_str());
    return STATUS_NOERROR;
}

BRISA_EXPORT long PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput, void* pOutput) {
    std::shared_ptr<Device> d;
    // The device handle is tried first and the channel only if that finds nothing. When both fail,
    // the error names the device.
    if (IoctlID == READ_VBATT || IoctlID == READ_PROG_VOLTAGE) {
        // Device-level: the standard passes the device handle here; a channel handle is taken too.
        d = deviceById(ChannelID);
        if (!d) d = deviceByChannel(ChannelID);
        if (!d) return fail(ERR_INVALID_DEVICE_ID, "no such device");
    } else {
        d = deviceByChannel(ChannelID);
        if (!d) return fail(ERR_INVALID_CHANNEL_ID, "no such channel");
    }
    // ChannelID is passed on unchanged, so for the two voltage reads the device may receive its
    // own device handle here.
    return d->ioctl(ChannelID, IoctlID, pInput, pOutput);
}
