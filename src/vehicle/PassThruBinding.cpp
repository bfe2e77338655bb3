/*
 * Forwards each PassThru call to the loaded library, directly when it uses 64-bit fields and
 * through converted copies when it uses 32-bit ones. Loading fills one of two function tables, and
 * the stored width then selects the table for each call. On the 32-bit path the arguments are
 * range-checked first, records are narrowed into local or per-thread storage, the library runs,
 * and results are widened back. Load must succeed before the calls do anything useful; until then
 * the tables are empty and the calls report ERR_NOT_SUPPORTED.
 */
#include "vehicle/PassThruBinding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace brisa::vehicle {
namespace {

using U32 = std::uint32_t;

// The limit is inclusive: 4294967295 passes and 4294967296 does not. Callers test this before a
// cast, since narrowing would silently drop the upper bits.
bool fits(unsigned long v) { return v <= std::numeric_limits<U32>::max(); }

// Bounds a copy by the size of Data: 12 stays 12, while 5000 becomes 4128. Both record layouts
// have the same Data length, so one bound serves both directions.
std::size_t usedBytes(unsigned long dataSize) {
    return static_cast<std::size_t>(std::min<unsigned long>(dataSize, j2534::kMessageDataSize));
}

// Looks at all six fields before any is narrowed, so a record is either converted whole or
// refused.
bool headerFits(const PASSTHRU_MSG& m) {
    return fits(m.ProtocolID) && fits(m.RxStatus) && fits(m.TxFlags) && fits(m.Timestamp) && fits(m.DataSize) &&
           fits(m.ExtraDataIndex);
}

// Requires headerFits to have returned true for the same record. Data is left alone, which lets
// ReadMsgs prepare records without copying payload.
void copyHeader(const PASSTHRU_MSG& in, PASSTHRU_MSG32& out) {
    out.ProtocolID = static_cast<U32>(in.ProtocolID);
    out.RxStatus = static_cast<U32>(in.RxStatus);
    out.TxFlags = static_cast<U32>(in.TxFlags);
    out.Timestamp = static_cast<U32>(in.Timestamp);
    out.DataSize = static_cast<U32>(in.DataSize);
    out.ExtraDataIndex = static_cast<U32>(in.ExtraDataIndex);
}

// Header and the bytes in use; the rest of a 4 KiB record is not copied.
bool toMsg32(const PASSTHRU_MSG& in, PASSTHRU_MSG32& out) {
    // On refusal out keeps its former contents, so callers must not pass it on.
    if (!headerFits(in)) return false;
    copyHeader(in, out);
    // Bytes of out.Data past this length keep whatever the storage held before; DataSize marks
    // where the valid part ends.
    std::memcpy(out.Data, in.Data, usedBytes(in.DataSize));
    return true;
}

// Cannot fail, because widening loses nothing. Bytes in out.Data beyond the received size keep
// their old values.
void fromMsg32(const PASSTHRU_MSG32& in, PASSTHRU_MSG& out) {
    out.ProtocolID = in.ProtocolID;
    out.RxStatus = in.RxStatus;
    out.TxFlags = in.TxFlags;
    out.Timestamp = in.Timestamp;
    out.DataSize = in.DataSize;
    out.ExtraDataIndex = in.ExtraDataIndex;
    std::memcpy(out.Data, in.Data, usedBytes(in.DataSize));
}

// Per-thread scratch records, so steady traffic allocates nothing.
PASSTHRU_MSG32* scratch(std::size_t n) {
    // The vector grows and never shrinks, and its records are not cleared between uses. Each call
    // on a thread returns the same storage, so a function that needs several records must ask for
    // them in one call; a later, larger request may also move the buffer.
    thread_local std::vector<PASSTHRU_MSG32> buf;
    if (buf.size() < n) buf.resize(n);
    return buf.data();
}

}  // namespace

// Works for either table because each field's own pointer type drives the lookup. A missing
// required name makes the result false, but the remaining names are still looked up; a missing
// optional one just leaves its pointer null for the wrapper to test.
template <class Table>
bool PassThruLibrary::resolve(Table& t, std::string& why) {
    auto get = [&](auto& fn, const char* name, bool required) {
        // For a member passed by reference, decltype yields a reference type; stripping it leaves
        // the function pointer type that the lookup needs.
        fn = lib_.function<std::remove_reference_t<decltype(fn)>>(name);
        // The empty test keeps the first missing name instead of overwriting it with later ones.
        if (!fn && required && why.empty()) why = std::string("missing entry point ") + name;
    };
    // Must come before the lookups: an empty why is the success signal at the end, so text left
    // from an earlier failure would make a good library look incomplete.
    why.clear();
    get(t.open, "PassThruOpen", true);
    get(t.close, "PassThruClose", true);
    get(t.connect, "PassThruConnect", true);
    get(t.disconnect, "PassThruDisconnect", true);
    get(t.readMsgs, "PassThruReadMsgs", true);
    get(t.writeMsgs, "PassThruWriteMsgs", true);
    get(t.startMsgFilter, "PassThruStartMsgFilter", true);
    get(t.stopMsgFilter, "PassThruStopMsgFilter", false);
    get(t.ioctl, "PassThruIoctl", true);
    get(t.getLastError, "PassThruGetLastError", false);
    return why.empty();
}

bool PassThruLibrary::load(const std::string& path, int ulongBits, std::string& why) {
    // Comes before the checks, so a failed load also drops the previous library rather than
    // leaving it in use.
    unload();
    if (ulongBits != 32 && ulongBits != 64) {
        why = "unsupported ULONG_BITS " + std::to_string(ulongBits);
        return false;
    }
    if (!lib_.open(path)) {
        why = lib_.lastError();
        return false;
    }
    // Set after the library opens. If opening fails the old width remains, which does no harm
    // because both tables are already empty.
    bits_ = ulongBits;
    const bool ok = bits_ == 32 ? resolve(e32_, why) : resolve(e64_, why);
    // Some entries may have resolved before one was found missing; clearing them keeps a partly
    // usable library from being called.
    if (!ok) unload();
    return ok;
}

bool PassThruLibrary::unload() {
    // The tables are emptied before the library closes, since their pointers lead into its code
    // and would dangle afterwards.
    e32_ = {};
    e64_ = {};
    return lib_.close();
}

long PassThruLibrary::Open(void* pName, unsigned long* pDeviceID) {
    if (bits_ == 64) return e64_.open ? e64_.open(pName, pDeviceID) : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.open) return j2534::ERR_NOT_SUPPORTED;
    // The library writes 32 bits, so it gets a local of that size. A null pDeviceID is passed on
    // as null, leaving the response to the library. The result is stored whatever the status, and
    // is 0 if the library wrote nothing.
    U32 id = 0;
    const long rc = e32_.open(pName, pDeviceID ? &id : nullptr);
    if (pDeviceID) *pDeviceID = id;
    return rc;
}

long PassThruLibrary::Close(unsigned long DeviceID) {
    if (bits_ == 64) return e64_.close ? e64_.close(DeviceID) : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.close) return j2534::ERR_NOT_SUPPORTED;
    // Narrowing could name a different open device: 0x100000001 would become 1 and close that one.
    if (!fits(DeviceID)) return j2534::ERR_INVALID_DEVICE_ID;
    return e32_.close(static_cast<U32>(DeviceID));
}

long PassThruLibrary::Connect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                              unsigned long BaudRate, unsigned long* pChannelID) {
    if (bits_ == 64)
        return e64_.connect ? e64_.connect(DeviceID, ProtocolID, Flags, BaudRate, pChannelID)
                            : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.connect) return j2534::ERR_NOT_SUPPORTED;
    // Checked in argument order, each with its own code; when several values are too large, the
    // first decides the error.
    if (!fits(DeviceID)) return j2534::ERR_INVALID_DEVICE_ID;
    if (!fits(ProtocolID)) return j2534::ERR_INVALID_PROTOCOL_ID;
    if (!fits(Flags)) return j2534::ERR_INVALID_FLAGS;
    if (!fits(BaudRate)) return j2534::ERR_INVALID_BAUDRATE;
    U32 ch = 0;
    const long rc = e32_.connect(static_cast<U32>(DeviceID), static_cast<U32>(ProtocolID), static_cast<U32>(Flags),
                                 static_cast<U32>(BaudRate), pChannelID ? &ch : nullptr);
    if (pChannelID) *pChannelID = ch;
    return rc;
}

long PassThruLibrary::Disconnect(unsigned long ChannelID) {
    if (bits_ == 64) return e64_.disconnect ? e64_.disconnect(ChannelID) : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.disconnect) return j2534::ERR_NOT_SUPPORTED;
    if (!fits(ChannelID)) return j2534::ERR_INVALID_CHANNEL_ID;
    return e32_.disconnect(static_cast<U32>(ChannelID));
}

long PassThruLibrary::ReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                               unsigned long Timeout) {
    if (bits_ == 64)
        return e64_.readMsgs ? e64_.readMsgs(ChannelID, pMsg, pNumMsgs, Timeout) : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.readMsgs) return j2534::ERR_NOT_SUPPORTED;
    if (!fits(ChannelID)) return j2534::ERR_INVALID_CHANNEL_ID;
    if (!fits(Timeout)) return j2534::ERR_INVALID_TIME_INTERVAL;
    if (pNumMsgs && !fits(*pNumMsgs)) return j2534::ERR_EXCEEDED_LIMIT;
    // A missing count is treated as zero records here, while the library still receives a null
    // count pointer below.
    const std::size_t wanted = pNumMsgs ? *pNumMsgs : 0;
    PASSTHRU_MSG32* buf = nullptr;
    if (pMsg) {
        // At least one record is requested so that a non-null pMsg stays non-null for the library
        // even when the count is 0.
        buf = scratch(std::max<std::size_t>(wanted, 1));
        // A reader sets ProtocolID (and maybe flags) in its records; data comes back.
        for (std::size_t i = 0; i < wanted; ++i) {
            if (!headerFits(pMsg[i])) return j2534::ERR_INVALID_MSG;
            copyHeader(pMsg[i], buf[i]);
        }
    }
    U32 num = static_cast<U32>(wanted);
    const long rc = e32_.readMsgs(static_cast<U32>(ChannelID), buf, pNumMsgs ? &num : nullptr,
                                  static_cast<U32>(Timeout));
    if (pNumMsgs) {
        // Guards the caller's array: if 8 records were asked for and the library reports 10, 8 are
        // copied and 8 is returned as the count. The copy does not depend on rc, so messages
        // received before a timeout are kept.
        const std::size_t got = std::min<std::size_t>(num, wanted);
        if (pMsg)
            for (std::size_t i = 0; i < got; ++i) fromMsg32(buf[i], pMsg[i]);
        *pNumMsgs = got;
    }
    return rc;
}

long PassThruLibrary::WriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                unsigned long Timeout) {
    if (bits_ == 64)
        return e64_.writeMsgs ? e64_.writeMsgs(ChannelID, pMsg, pNumMsgs, Timeout) : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.writeMsgs) return j2534::ERR_NOT_SUPPORTED;
    if (!fits(ChannelID)) return j2534::ERR_INVALID_CHANNEL_ID;
    if (!fits(Timeout)) return j2534::ERR_INVALID_TIME_INTERVAL;
    if (pNumMsgs && !fits(*pNumMsgs)) return j2534::ERR_EXCEEDED_LIMIT;
    const std::size_t count = pNumMsgs ? *pNumMsgs : 0;
    PASSTHRU_MSG32* buf = nullptr;
    if (pMsg) {
        // The whole batch is converted before the library is called. If the third of five messages
        // does not fit, none is sent and the caller's count stays unchanged.
        buf = scratch(std::max<std::size_t>(count, 1));
        for (std::size_t i = 0; i < count; ++i)
            if (!toMsg32(pMsg[i], buf[i])) return j2534::ERR_INVALID_MSG;
    }
    U32 num = static_cast<U32>(count);
    const long rc = e32_.writeMsgs(static_cast<U32>(ChannelID), buf, pNumMsgs ? &num : nullptr,
                                   static_cast<U32>(Timeout));
    // Taken over as reported, with no clamp, because no records are copied back after a write.
    if (pNumMsgs) *pNumMsgs = num;
    return rc;
}

long PassThruLibrary::StartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG* pMaskMsg,
                                     PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                                     unsigned long* pFilterID) {
    if (bits_ == 64)
        return e64_.startMsgFilter
                   ? e64_.startMsgFilter(ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID)
                   : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.startMsgFilter) return j2534::ERR_NOT_SUPPORTED;
    if (!fits(ChannelID)) return j2534::ERR_INVALID_CHANNEL_ID;
    // The status list has no code for a bad filter type, so the general failure code is used.
    if (!fits(FilterType)) return j2534::ERR_FAILED;
    // Filter records are small; these stay on the stack of this rare call.
    PASSTHRU_MSG32 m32[3];
    PASSTHRU_MSG* in[3] = {pMaskMsg, pPatternMsg, pFlowControlMsg};
    PASSTHRU_MSG32* out[3] = {nullptr, nullptr, nullptr};
    // Absent messages stay null in out. A pass filter with mask and pattern but no flow control
    // message therefore reaches the library as two addresses and a null.
    for (int i = 0; i < 3; ++i) {
        if (!in[i]) continue;
        if (!toMsg32(*in[i], m32[i])) return j2534::ERR_INVALID_MSG;
        out[i] = &m32[i];
    }
    U32 id = 0;
    const long rc = e32_.startMsgFilter(static_cast<U32>(ChannelID), static_cast<U32>(FilterType), out[0], out[1],
                                        out[2], pFilterID ? &id : nullptr);
    if (pFilterID) *pFilterID = id;
    return rc;
}

long PassThruLibrary::StopMsgFilter(unsigned long ChannelID, unsigned long FilterID) {
    if (bits_ == 64) return e64_.stopMsgFilter ? e64_.stopMsgFilter(ChannelID, FilterID) : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.stopMsgFilter) return j2534::ERR_NOT_SUPPORTED;
    if (!fits(ChannelID)) return j2534::ERR_INVALID_CHANNEL_ID;
    if (!fits(FilterID)) return j2534::ERR_INVALID_FILTER_ID;
    return e32_.stopMsgFilter(static_cast<U32>(ChannelID), static_cast<U32>(FilterID));
}

long PassThruLibrary::Ioctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput, void* pOutput) {
    if (bits_ == 64) return e64_.ioctl ? e64_.ioctl(ChannelID, IoctlID, pInput, pOutput) : j2534::ERR_NOT_SUPPORTED;
    if (!e32_.ioctl) return j2534::ERR_NOT_SUPPORTED;
    if (!fits(ChannelID)) return j2534::ERR_INVALID_CHANNEL_ID;
    if (!fits(IoctlID)) return j2534::ERR_INVALID_IOCTL_ID;
    // IoctlID has passed the range check by now, which ioctl32 relies on when it narrows it.
    return ioctl32(static_cast<U32>(ChannelID), IoctlID, pInput, pOutput);
}

// The void pointers carry no type, so id alone decides how they are read. A request with a new
// record type needs its own case here before it can pass parameters to a 32-bit library.
long PassThruLibrary::ioctl32(U32 channel, unsigned long id, void* pInput, void* pOutput) {
    const U32 id32 = static_cast<U32>(id);
    switch (id) {
    case j2534::GET_CONFIG:
    case j2534::SET_CONFIG: {
        auto* list = static_cast<SCONFIG_LIST*>(pInput);
        // An absent list goes to the library as null, so the status is the library's own.
        if (!list) return e32_.ioctl(channel, id32, nullptr, nullptr);
        if (!fits(list->NumOfParams)) return j2534::ERR_EXCEEDED_LIMIT;
        if (list->NumOfParams && !list->ConfigPtr) return j2534::ERR_NULL_PARAMETER;
        // A separate array is needed because the pairs differ in size between the layouts. All are
        // checked before the call, so one oversized value stops the whole request.
        std::vector<SCONFIG32> items(list->NumOfParams);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const SCONFIG& c = list->ConfigPtr[i];
            if (!fits(c.Parameter) || !fits(c.Value)) return j2534::ERR_INVALID_IOCTL_VALUE;
            items[i] = {static_cast<U32>(c.Parameter), static_cast<U32>(c.Value)};
        }
        SCONFIG_LIST32 list32{static_cast<U32>(items.size()), items.data()};
        const long rc = e32_.ioctl(channel, id32, &list32, nullptr);
        // Only a successful get changes the caller's list, and there only Value; after a failure
        // the old values remain.
        if (rc == j2534::STATUS_NOERROR && id == j2534::GET_CONFIG)
            for (std::size_t i = 0; i < items.size(); ++i) list->ConfigPtr[i].Value = items[i].Value;
        return rc;
    }
    case j2534::READ_VBATT:
    case j2534::READ_PROG_VOLTAGE: {
        // The library fills 4 bytes. Given the caller's 8-byte integer directly, it would leave
        // the other half unset; widening v turns a reading of 12600 into a full 12600.
        U32 v = 0;
        const long rc = e32_.ioctl(channel, id32, nullptr, pOutput ? &v : nullptr);
        if (pOutput && rc == j2534::STATUS_NOERROR) *static_cast<unsigned long*>(pOutput) = v;
        return rc;
    }
    case j2534::FIVE_BAUD_INIT:
    case j2534::ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case j2534::DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: {
        auto* in = static_cast<SBYTE_ARRAY*>(pInput);
        // For the lookup table requests any output pointer from the caller is ignored and the
        // library receives null.
        auto* out = id == j2534::FIVE_BAUD_INIT ? static_cast<SBYTE_ARRAY*>(pOutput) : nullptr;
        if ((in && !fits(in->NumOfBytes)) || (out && !fits(out->NumOfBytes))) return j2534::ERR_EXCEEDED_LIMIT;
        // Only the headers are copied. BytePtr still points to the caller's buffer, so the library
        // reads and writes those bytes in place.
        SBYTE_ARRAY32 in32{in ? static_cast<U32>(in->NumOfBytes) : 0, in ? in->BytePtr : nullptr};
        SBYTE_ARRAY32 out32{out ? static_cast<U32>(out->NumOfBytes) : 0, out ? out->BytePtr : nullptr};
        const long rc = e32_.ioctl(channel, id32, in ? &in32 : nullptr, out ? &out32 : nullptr);
        // The returned length is stored whatever the status, unlike the voltage and configuration
        // results.
        if (out) out->NumOfBytes = out32.NumOfBytes;
        return rc;
    }
    case j2534::FAST_INIT: {
        auto* in = static_cast<PASSTHRU_MSG*>(pInput);
        auto* out = static_cast<PASSTHRU_MSG*>(pOutput);
        // Both records come from one request, because a second call would return the first record
        // again.
        PASSTHRU_MSG32* buf = scratch(2);
        if (in && !toMsg32(*in, buf[0])) return j2534::ERR_INVALID_MSG;
        // The output record is converted on the way in too, so the library sees fields the caller
        // has preset; one that does not fit stops the request.
        if (out && !toMsg32(*out, buf[1])) return j2534::ERR_INVALID_MSG;
        const long rc = e32_.ioctl(channel, id32, in ? &buf[0] : nullptr, out ? &buf[1] : nullptr);
        if (out && rc == j2534::STATUS_NOERROR) fromMsg32(buf[1], *out);
        return rc;
    }
    case j2534::CLEAR_TX_BUFFER:
    case j2534::CLEAR_RX_BUFFER:
    case j2534::CLEAR_PERIODIC_MSGS:
    case j2534::CLEAR_MSG_FILTERS:
    case j2534::CLEAR_FUNCT_MSG_LOOKUP_TABLE:
        // These take no parameters; a native pointer must never reach a 32-bit library.
        return e32_.ioctl(channel, id32, nullptr, nullptr);
    default:
        // The record layout of an unknown request cannot be converted, so parameters are refused.
        // Without parameters there is nothing to convert and the request goes through.
        if (pInput || pOutput) return j2534::ERR_NOT_SUPPORTED;
        return e32_.ioctl(channel, id32, nullptr, nullptr);
    }
}

std::string PassThruLibrary::lastErrorText() const {
    char text[256] = {};
    long rc = j2534::ERR_NOT_SUPPORTED;
    // At most one of these two calls runs, as bits_ has a single value. If neither does, rc keeps
    // its initial error and the result is empty.
    if (bits_ == 64 && e64_.getLastError) rc = e64_.getLastError(text);
    if (bits_ == 32 && e32_.getLastError) rc = e32_.getLastError(text);
    if (rc != j2534::STATUS_NOERROR) return {};
    // Ends the text inside the array even if the library filled all 256 bytes, so building the
    // string stops in bounds.
    text[sizeof text - 1] = '\0';
    return text;
}

}  // namespace brisa::vehicle
