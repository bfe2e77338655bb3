// A scripted PassThru library for the vehicle interface tests, built once with
// 64-bit and once with 32-bit fields and arguments (FAKE_ULONG_BITS).
//
// Every call is appended as one line "<monotonic ms> <call and arguments>" to
// the file named by FAKE_PT_LOG (or FAKE_PT_LOG_<bits>, when set); loading and unloading the library write
// "load" and "unload". The script comes from the environment, read at each
// call:
//   FAKE_PT_FAIL  comma-separated calls that fail with ERR_FAILED: a name
//                 ("PassThruConnect", an ioctl name such as "GET_CONFIG"),
//                 or name#n for its n-th call since the library was loaded
//   FAKE_PT_RX    semicolon-separated messages (hex of the data, identifier
//                 first) that PassThruReadMsgs hands out in order; when they
//                 are used up a read waits its timeout and fails
// Device handle 17 (plus bit 32 in the 64-bit build, to show full-width
// handles pass), channel 34, filter ids from 49 on.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "vehicle/J2534.h"

#if FAKE_ULONG_BITS == 32
using UL = std::uint32_t;
using Ret = std::int32_t;
constexpr UL kDeviceId = 17;
#else
using UL = unsigned long;
using Ret = long;
constexpr UL kDeviceId = 17 | (1ul << 32);
#endif
using Msg = j2534::BasicPassThruMsg<UL>;
using Config = j2534::BasicSConfig<UL>;
using ConfigList = j2534::BasicSConfigList<UL>;

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr UL kChannelId = 34;

std::mutex mutex;
std::map<std::string, int> callCounts;
std::size_t rxIndex = 0;
UL filterCount = 0;
UL dataRate = 0;

#define FAKE_STR2(x) #x
#define FAKE_STR(x) FAKE_STR2(x)

void log(const std::string& line) {
    // FAKE_PT_LOG_64 / FAKE_PT_LOG_32 give one build its own log, so a test
    // holding both libraries at once can tell their calls apart.
    const char* path = std::getenv("FAKE_PT_LOG_" FAKE_STR(FAKE_ULONG_BITS));
    if (!path) path = std::getenv("FAKE_PT_LOG");
    if (!path) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%.3f %s\n", ts.tv_sec * 1e3 + ts.tv_nsec / 1e6, line.c_str());
        std::fclose(f);
    }
}

// Counts the call and tells whether the script makes it fail.
bool scriptedFailure(const std::string& key) {
    const int n = ++callCounts[key];
    const char* env = std::getenv("FAKE_PT_FAIL");
    if (!env) return false;
    const std::string list = std::string(",") + env + ",";
    return list.find("," + key + ",") != std::string::npos ||
           list.find("," + key + "#" + std::to_string(n) + ",") != std::string::npos;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string num(unsigned long long v) { return std::to_string(v); }

std::string hexNum(unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", v);
    return buf;
}

// {protocol,rx status,tx flags,timestamp,data size,extra data index:data}
std::string describe(const Msg* m) {
    if (!m) return "null";
    const std::size_t n = m->DataSize < j2534::kMessageDataSize ? m->DataSize : j2534::kMessageDataSize;
    return "{" + num(m->ProtocolID) + "," + hexNum(m->RxStatus) + "," + hexNum(m->TxFlags) + "," +
           num(m->Timestamp) + "," + num(m->DataSize) + "," + num(m->ExtraDataIndex) + ":" + hex(m->Data, n) + "}";
}

const char* ioctlName(UL id) {
    switch (id) {
    case j2534::GET_CONFIG: return "GET_CONFIG";
    case j2534::SET_CONFIG: return "SET_CONFIG";
    case j2534::READ_VBATT: return "READ_VBATT";
    case j2534::CLEAR_TX_BUFFER: return "CLEAR_TX_BUFFER";
    case j2534::CLEAR_RX_BUFFER: return "CLEAR_RX_BUFFER";
    case j2534::CLEAR_MSG_FILTERS: return "CLEAR_MSG_FILTERS";
    default: return "IOCTL_OTHER";
    }
}

// The next scripted message, if any.
bool nextRx(std::string& data) {
    const char* env = std::getenv("FAKE_PT_RX");
    if (!env) return false;
    const std::string all = env;
    std::size_t start = 0;
    for (std::size_t i = 0; i < rxIndex; ++i) {
        start = all.find(';', start);
        if (start == std::string::npos) return false;
        ++start;
    }
    if (start >= all.size()) return false;
    const std::size_t end = all.find(';', start);
    data = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    ++rxIndex;
    return true;
}

__attribute__((constructor)) void onLoad() { log("load"); }
__attribute__((destructor)) void onUnload() { log("unload"); }

}  // namespace

EXPORT Ret PassThruOpen(void* pName, UL* pDeviceID) {
    std::lock_guard lock(mutex);
    log(std::string("PassThruOpen name=") + (pName ? static_cast<const char*>(pName) : "null"));
    if (scriptedFailure("PassThruOpen")) return j2534::ERR_FAILED;
    *pDeviceID = kDeviceId;
    return 0;
}

EXPORT Ret PassThruClose(UL DeviceID) {
    std::lock_guard lock(mutex);
    log("PassThruClose dev=" + num(DeviceID));
    return scriptedFailure("PassThruClose") ? j2534::ERR_FAILED : 0;
}

EXPORT Ret PassThruConnect(UL DeviceID, UL ProtocolID, UL Flags, UL BaudRate, UL* pChannelID) {
    std::lock_guard lock(mutex);
    log("PassThruConnect dev=" + num(DeviceID) + " proto=" + num(ProtocolID) + " flags=" + hexNum(Flags) +
        " rate=" + num(BaudRate));
    if (scriptedFailure("PassThruConnect")) return j2534::ERR_FAILED;
    dataRate = BaudRate;
    *pChannelID = kChannelId;
    return 0;
}

EXPORT Ret PassThruDisconnect(UL ChannelID) {
    std::lock_guard lock(mutex);
    log("PassThruDisconnect ch=" + num(ChannelID));
    return scriptedFailure("PassThruDisconnect") ? j2534::ERR_FAILED : 0;
}

EXPORT Ret PassThruReadMsgs(UL ChannelID, Msg* pMsg, UL* pNumMsgs, UL Timeout) {
    std::unique_lock lock(mutex);
    log("PassThruReadMsgs ch=" + num(ChannelID) + " num=" + num(*pNumMsgs) + " timeout=" + num(Timeout) +
        " proto=" + num(pMsg[0].ProtocolID));
    if (scriptedFailure("PassThruReadMsgs")) return j2534::ERR_FAILED;
    const UL wanted = *pNumMsgs;
    UL got = 0;
    std::string data;
    while (got < wanted && nextRx(data)) {
        Msg& m = pMsg[got++];
        m.ProtocolID = j2534::ISO15765;
        m.DataSize = static_cast<UL>(data.size() / 2);
        m.RxStatus = m.DataSize == 4 ? j2534::ISO15765_FIRST_FRAME : 0;
        for (std::size_t i = 0; i < m.DataSize; ++i)
            m.Data[i] = static_cast<unsigned char>(std::stoul(data.substr(2 * i, 2), nullptr, 16));
    }
    *pNumMsgs = got;
    if (got) return 0;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(Timeout));
    return j2534::ERR_TIMEOUT;
}

EXPORT Ret PassThruWriteMsgs(UL ChannelID, Msg* pMsg, UL* pNumMsgs, UL Timeout) {
    std::lock_guard lock(mutex);
    std::string line = "PassThruWriteMsgs ch=" + num(ChannelID) + " num=" + num(*pNumMsgs) + " timeout=" + num(Timeout);
    for (UL i = 0; i < *pNumMsgs; ++i) line += " " + describe(&pMsg[i]);
    log(line);
    return scriptedFailure("PassThruWriteMsgs") ? j2534::ERR_FAILED : 0;
}

EXPORT Ret PassThruStartMsgFilter(UL ChannelID, UL FilterType, Msg* pMaskMsg, Msg* pPatternMsg,
                                  Msg* pFlowControlMsg, UL* pFilterID) {
    std::lock_guard lock(mutex);
    log("PassThruStartMsgFilter ch=" + num(ChannelID) + " type=" + num(FilterType) + " mask=" + describe(pMaskMsg) +
        " pattern=" + describe(pPatternMsg) + " fc=" + describe(pFlowControlMsg));
    if (scriptedFailure("PassThruStartMsgFilter")) return j2534::ERR_FAILED;
    *pFilterID = 49 + filterCount++;
    return 0;
}

EXPORT Ret PassThruStopMsgFilter(UL ChannelID, UL FilterID) {
    std::lock_guard lock(mutex);
    log("PassThruStopMsgFilter ch=" + num(ChannelID) + " filter=" + num(FilterID));
    return 0;
}

EXPORT Ret PassThruIoctl(UL ChannelID, UL IoctlID, void* pInput, void* pOutput) {
    std::lock_guard lock(mutex);
    const std::string name = ioctlName(IoctlID);
    std::string line = "PassThruIoctl ch=" + num(ChannelID) + " " + name;
    auto* list = static_cast<ConfigList*>(pInput);
    if ((IoctlID == j2534::GET_CONFIG || IoctlID == j2534::SET_CONFIG) && list) {
        line += " in=[";
        for (UL i = 0; i < list->NumOfParams; ++i)
            line += (i ? "," : "") + hexNum(list->ConfigPtr[i].Parameter) + "=" + num(list->ConfigPtr[i].Value);
        line += "]";
    }
    log(line);
    if (scriptedFailure(name)) return j2534::ERR_FAILED;
    if (IoctlID == j2534::GET_CONFIG && list)
        for (UL i = 0; i < list->NumOfParams; ++i) {
            Config& c = list->ConfigPtr[i];
            c.Value = c.Parameter == j2534::DATA_RATE ? dataRate : 0;
        }
    if (IoctlID == j2534::READ_VBATT) *static_cast<UL*>(pOutput) = 12000;
    return 0;
}

EXPORT Ret PassThruGetLastError(char* pErrorDescription) {
    std::strcpy(pErrorDescription, "scripted failure");
    return 0;
}
