#pragma once
// One loaded PassThru library, seen through the native record layout.
//
// Linux PassThru libraries come with either 64-bit (the platform's unsigned
// long) or 32-bit fields and arguments. Callers always pass the native
// PASSTHRU_MSG, SCONFIG_LIST, SBYTE_ARRAY and unsigned long handles; for a
// 32-bit library every call copies them into that layout and back. Results are
// the library's status codes; a handle or field that does not fit a 32-bit
// library gives an error without calling it, and an entry point the library
// does not export gives ERR_NOT_SUPPORTED, so nothing ever calls a null
// pointer.
#include <string>

#include "platform/DynamicLibrary.h"
#include "vehicle/J2534.h"

namespace brisa::vehicle {

class PassThruLibrary {
public:
    // Loads path and resolves the entry points. ulongBits is 32 or 64. False
    // (with the reason in why) when the library cannot be loaded, ulongBits is
    // neither, or an entry point the vehicle interface calls is missing.
    bool load(const std::string& path, int ulongBits, std::string& why);
    // True when a loaded library was released.
    bool unload();
    bool loaded() const { return lib_.isOpen(); }
    int ulongBits() const { return bits_; }

    long Open(void* pName, unsigned long* pDeviceID);
    long Close(unsigned long DeviceID);
    long Connect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags, unsigned long BaudRate,
                 unsigned long* pChannelID);
    long Disconnect(unsigned long ChannelID);
    long ReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs, unsigned long Timeout);
    long WriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs, unsigned long Timeout);
    long StartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG* pMaskMsg,
                        PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg, unsigned long* pFilterID);
    long StopMsgFilter(unsigned long ChannelID, unsigned long FilterID);
    // Parameters are read by IoctlID: SCONFIG_LIST for GET_CONFIG/SET_CONFIG,
    // unsigned long out for READ_VBATT/READ_PROG_VOLTAGE, SBYTE_ARRAY for
    // FIVE_BAUD_INIT and the functional lookup table, PASSTHRU_MSG for
    // FAST_INIT; the clear requests take none. A 32-bit library is refused
    // other requests with parameters (ERR_NOT_SUPPORTED).
    long Ioctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput, void* pOutput);
    // The library's own text for its last failure; empty when it has none.
    std::string lastErrorText() const;

private:
    // A 32-bit library returns a 32-bit status; only those bits are read.
    struct Entry32 {
        using U = std::uint32_t;
        using R = std::int32_t;
        R (*open)(void*, U*) = nullptr;
        R (*close)(U) = nullptr;
        R (*connect)(U, U, U, U, U*) = nullptr;
        R (*disconnect)(U) = nullptr;
        R (*readMsgs)(U, PASSTHRU_MSG32*, U*, U) = nullptr;
        R (*writeMsgs)(U, PASSTHRU_MSG32*, U*, U) = nullptr;
        R (*startMsgFilter)(U, U, PASSTHRU_MSG32*, PASSTHRU_MSG32*, PASSTHRU_MSG32*, U*) = nullptr;
        R (*stopMsgFilter)(U, U) = nullptr;
        R (*ioctl)(U, U, void*, void*) = nullptr;
        R (*getLastError)(char*) = nullptr;
    };
    struct Entry64 {
        using E = j2534::BasicEntryPoints<unsigned long>;
        E::Open open = nullptr;
        E::Close close = nullptr;
        E::Connect connect = nullptr;
        E::Disconnect disconnect = nullptr;
        E::ReadMsgs readMsgs = nullptr;
        E::WriteMsgs writeMsgs = nullptr;
        E::StartMsgFilter startMsgFilter = nullptr;
        E::StopMsgFilter stopMsgFilter = nullptr;
        E::Ioctl ioctl = nullptr;
        E::GetLastError getLastError = nullptr;
    };
    template <class Table>
    bool resolve(Table& t, std::string& why);
    long ioctl32(std::uint32_t channel, unsigned long id, void* pInput, void* pOutput);

    platform::DynamicLibrary lib_;
    int bits_ = 64;
    Entry32 e32_;
    Entry64 e64_;
};

}  // namespace brisa::vehicle
