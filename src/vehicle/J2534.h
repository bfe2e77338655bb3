/*
 * Gives callers and a PassThru library a common vocabulary: identifiers and status values passed
 * as plain integers, and record templates whose memory layout both sides must agree on. A client
 * connects with a protocol identifier and flags, then hands message arrays or parameter records to
 * the function types near the end and judges each call by its status. Nothing here checks a value
 * or owns memory; a pointer inside a record refers to storage the caller supplies. Reordering,
 * retyping or adding fields changes the binary interface without causing a compile error.
 */
#pragma once
// SAE J2534-1 04.04 PassThru declarations, written from the standard's
// published names and values.
//
// The standard declares its fields and arguments as "unsigned long". Linux
// PassThru libraries disagree on what that is: some use the platform's 64-bit
// unsigned long, newer ones a 32-bit integer. The records are therefore
// templates on that integer; PASSTHRU_MSG and friends are the native layout,
// the *32 aliases the 32-bit one. The binding marshals between them.
#include <cstdint>

namespace j2534 {

// Protocol identifiers
inline constexpr unsigned long J1850VPW = 1;
inline constexpr unsigned long J1850PWM = 2;
inline constexpr unsigned long ISO9141 = 3;
inline constexpr unsigned long ISO14230 = 4;
inline constexpr unsigned long CAN = 5;
inline constexpr unsigned long ISO15765 = 6;
inline constexpr unsigned long SCI_A_ENGINE = 7;
inline constexpr unsigned long SCI_A_TRANS = 8;
inline constexpr unsigned long SCI_B_ENGINE = 9;
inline constexpr unsigned long SCI_B_TRANS = 10;

// Ioctl identifiers
inline constexpr unsigned long GET_CONFIG = 0x01;
// Takes the same SCONFIG list as GET_CONFIG, through the input pointer. The direction differs: a
// get fills in the Value fields of that input list, a set just reads them.
inline constexpr unsigned long SET_CONFIG = 0x02;
inline constexpr unsigned long READ_VBATT = 0x03;
// Uses both pointers: a byte array in and a second one out for the reply.
inline constexpr unsigned long FIVE_BAUD_INIT = 0x04;
inline constexpr unsigned long FAST_INIT = 0x05;
inline constexpr unsigned long CLEAR_TX_BUFFER = 0x07;
inline constexpr unsigned long CLEAR_RX_BUFFER = 0x08;
inline constexpr unsigned long CLEAR_PERIODIC_MSGS = 0x09;
inline constexpr unsigned long CLEAR_MSG_FILTERS = 0x0A;
inline constexpr unsigned long CLEAR_FUNCT_MSG_LOOKUP_TABLE = 0x0B;
// Reads a byte array from the input pointer; unlike FIVE_BAUD_INIT it has no output array.
inline constexpr unsigned long ADD_TO_FUNCT_MSG_LOOKUP_TABLE = 0x0C;
inline constexpr unsigned long DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE = 0x0D;
inline constexpr unsigned long READ_PROG_VOLTAGE = 0x0E;

// Configuration parameter identifiers
inline constexpr unsigned long DATA_RATE = 0x01;
// Parameter identifiers are a separate number space from the Ioctl identifiers, so equal values
// are no conflict: 0x03 is LOOPBACK in SCONFIG's Parameter field but READ_VBATT as an IoctlID.
inline constexpr unsigned long LOOPBACK = 0x03;
inline constexpr unsigned long NODE_ADDRESS = 0x04;
inline constexpr unsigned long NETWORK_LINE = 0x05;
inline constexpr unsigned long P1_MIN = 0x06;
inline constexpr unsigned long P1_MAX = 0x07;
inline constexpr unsigned long P2_MIN = 0x08;
inline constexpr unsigned long P2_MAX = 0x09;
inline constexpr unsigned long P3_MIN = 0x0A;
inline constexpr unsigned long P3_MAX = 0x0B;
inline constexpr unsigned long P4_MIN = 0x0C;
inline constexpr unsigned long P4_MAX = 0x0D;
inline constexpr unsigned long W1 = 0x0E;
inline constexpr unsigned long W2 = 0x0F;
inline constexpr unsigned long W3 = 0x10;
inline constexpr unsigned long W4 = 0x11;
inline constexpr unsigned long W5 = 0x12;
inline constexpr unsigned long TIDLE = 0x13;
inline constexpr unsigned long TINIL = 0x14;
inline constexpr unsigned long TWUP = 0x15;
inline constexpr unsigned long PARITY = 0x16;
inline constexpr unsigned long BIT_SAMPLE_POINT = 0x17;
inline constexpr unsigned long SYNC_JUMP_WIDTH = 0x18;
inline constexpr unsigned long W0 = 0x19;
inline constexpr unsigned long T1_MAX = 0x1A;
inline constexpr unsigned long T2_MAX = 0x1B;
inline constexpr unsigned long T4_MAX = 0x1C;
inline constexpr unsigned long T5_MAX = 0x1D;
inline constexpr unsigned long ISO15765_BS = 0x1E;
inline constexpr unsigned long ISO15765_STMIN = 0x1F;
inline constexpr unsigned long DATA_BITS = 0x20;
inline constexpr unsigned long FIVE_BAUD_MOD = 0x21;
inline constexpr unsigned long BS_TX = 0x22;
inline constexpr unsigned long STMIN_TX = 0x23;
inline constexpr unsigned long T3_MAX = 0x24;
inline constexpr unsigned long ISO15765_WFT_MAX = 0x25;

// Filter types
inline constexpr unsigned long PASS_FILTER = 1;
inline constexpr unsigned long BLOCK_FILTER = 2;
// Goes with the third message argument of StartMsgFilter, the flow control message; pass and block
// filters work from mask and pattern alone.
inline constexpr unsigned long FLOW_CONTROL_FILTER = 3;

// Connect flags and TxFlags
inline constexpr unsigned long ISO15765_FRAME_PAD = 0x00000040;
inline constexpr unsigned long ISO15765_ADDR_TYPE = 0x00000080;
inline constexpr unsigned long CAN_29BIT_ID = 0x00000100;
inline constexpr unsigned long ISO9141_NO_CHECKSUM = 0x00000200;
// Shares bit 0x200 with ISO9141_NO_CHECKSUM. The place of use decides the meaning: this one
// belongs in a message's TxFlags, the other in the flags of Connect.
inline constexpr unsigned long WAIT_P3_MIN_ONLY = 0x00000200;
inline constexpr unsigned long SW_CAN_HV_TX = 0x00000400;
inline constexpr unsigned long CAN_ID_BOTH = 0x00000800;
inline constexpr unsigned long ISO9141_K_LINE_ONLY = 0x00001000;
inline constexpr unsigned long SCI_MODE = 0x00400000;
inline constexpr unsigned long SCI_TX_VOLTAGE = 0x00800000;

// RxStatus bits
inline constexpr unsigned long TX_MSG_TYPE = 0x00000001;
inline constexpr unsigned long START_OF_MESSAGE = 0x00000002;
// The same bit as START_OF_MESSAGE, so a test for either matches both; the message's ProtocolID
// tells which reading applies.
inline constexpr unsigned long ISO15765_FIRST_FRAME = 0x00000002;
inline constexpr unsigned long RX_BREAK = 0x00000004;
inline constexpr unsigned long TX_INDICATION = 0x00000008;
inline constexpr unsigned long ISO15765_PADDING_ERROR = 0x00000010;
inline constexpr unsigned long ISO15765_EXT_ADDR = 0x00000080;

// Status codes
inline constexpr long STATUS_NOERROR = 0x00;
// The binding also returns this itself for an entry point that was not resolved, so the code alone
// does not prove that the library was called.
inline constexpr long ERR_NOT_SUPPORTED = 0x01;
inline constexpr long ERR_INVALID_CHANNEL_ID = 0x02;
inline constexpr long ERR_INVALID_PROTOCOL_ID = 0x03;
inline constexpr long ERR_NULL_PARAMETER = 0x04;
inline constexpr long ERR_INVALID_IOCTL_VALUE = 0x05;
inline constexpr long ERR_INVALID_FLAGS = 0x06;
inline constexpr long ERR_FAILED = 0x07;
inline constexpr long ERR_DEVICE_NOT_CONNECTED = 0x08;
// A read can end with this status and still have delivered some messages. The returned message
// count, not the status, says how many records are filled.
inline constexpr long ERR_TIMEOUT = 0x09;
inline constexpr long ERR_INVALID_MSG = 0x0A;
inline constexpr long ERR_INVALID_TIME_INTERVAL = 0x0B;
inline constexpr long ERR_EXCEEDED_LIMIT = 0x0C;
inline constexpr long ERR_INVALID_MSG_ID = 0x0D;
inline constexpr long ERR_DEVICE_IN_USE = 0x0E;
inline constexpr long ERR_INVALID_IOCTL_ID = 0x0F;
inline constexpr long ERR_BUFFER_EMPTY = 0x10;
inline constexpr long ERR_BUFFER_FULL = 0x11;
inline constexpr long ERR_BUFFER_OVERFLOW = 0x12;
inline constexpr long ERR_PIN_INVALID = 0x13;
inline constexpr long ERR_CHANNEL_IN_USE = 0x14;
inline constexpr long ERR_MSG_PROTOCOL_ID = 0x15;
inline constexpr long ERR_INVALID_FILTER_ID = 0x16;
inline constexpr long ERR_NO_FLOW_CONTROL = 0x17;
inline constexpr long ERR_NOT_UNIQUE = 0x18;
inline constexpr long ERR_INVALID_BAUDRATE = 0x19;
inline constexpr long ERR_INVALID_DEVICE_ID = 0x1A;

// Part of the binary layout, as the length of Data, and also the bound the binding puts on its
// copies. Another value would change the distance between records in a message array.
inline constexpr unsigned kMessageDataSize = 4128;

// The six integers come first and Data follows without padding, so Data starts at byte 24 with
// 32-bit fields and at byte 48 with 64-bit ones. The record sizes are 4152 and 4176 bytes, which
// is why a message array cannot simply be cast from one layout to the other.
template <class ULong>
struct BasicPassThruMsg {
    ULong ProtocolID;
    ULong RxStatus;
    ULong TxFlags;
    ULong Timestamp;
    // Number of bytes of Data in use. The type does not tie it to the array's length, so code that
    // copies by it needs its own bound.
    ULong DataSize;
    ULong ExtraDataIndex;
    unsigned char Data[kMessageDataSize];
};

// One parameter and its value. A pair takes 8 bytes with 32-bit fields and 16 with 64-bit ones, so
// an array of pairs needs converting element by element.
template <class ULong>
struct BasicSConfig {
    ULong Parameter;
    ULong Value;
};

// With 64-bit pointers ConfigPtr sits at byte 8 in both layouts, because a 32-bit count is
// followed by 4 bytes of padding. The layouts still differ: reading that count as 64 bits would
// take in the padding.
template <class ULong>
struct BasicSConfigList {
    ULong NumOfParams;
    BasicSConfig<ULong>* ConfigPtr;
};

// The bytes behind BytePtr look the same in both layouts, so just this small header needs
// converting and the buffer itself can be shared.
template <class ULong>
struct BasicSByteArray {
    ULong NumOfBytes;
    unsigned char* BytePtr;
};

// Signatures for one integer width. Ioctl's parameters are void pointers, so the compiler cannot
// notice a record of the wrong layout there; the caller has to match the record to both IoctlID
// and width.
template <class ULong>
struct BasicEntryPoints {
    using Open = long (*)(void* pName, ULong* pDeviceID);
    using Close = long (*)(ULong DeviceID);
    using Connect = long (*)(ULong DeviceID, ULong ProtocolID, ULong Flags, ULong BaudRate, ULong* pChannelID);
    using Disconnect = long (*)(ULong ChannelID);
    using ReadMsgs = long (*)(ULong ChannelID, BasicPassThruMsg<ULong>* pMsg, ULong* pNumMsgs, ULong Timeout);
    using WriteMsgs = long (*)(ULong ChannelID, BasicPassThruMsg<ULong>* pMsg, ULong* pNumMsgs, ULong Timeout);
    using StartMsgFilter = long (*)(ULong ChannelID, ULong FilterType, BasicPassThruMsg<ULong>* pMaskMsg,
                                    BasicPassThruMsg<ULong>* pPatternMsg, BasicPassThruMsg<ULong>* pFlowControlMsg,
                                    ULong* pFilterID);
    using StopMsgFilter = long (*)(ULong ChannelID, ULong FilterID);
    using Ioctl = long (*)(ULong ChannelID, ULong IoctlID, void* pInput, void* pOutput);
    using ReadVersion = long (*)(ULong DeviceID, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion);
    using GetLastError = long (*)(char* pErrorDescription);
};

}  // namespace j2534

// The native layout (unsigned long as the platform has it).
using PASSTHRU_MSG = j2534::BasicPassThruMsg<unsigned long>;
using SCONFIG = j2534::BasicSConfig<unsigned long>;
using SCONFIG_LIST = j2534::BasicSConfigList<unsigned long>;
using SBYTE_ARRAY = j2534::BasicSByteArray<unsigned long>;
// The 32-bit layout of libraries built with 32-bit "unsigned long" fields.
using PASSTHRU_MSG32 = j2534::BasicPassThruMsg<std::uint32_t>;
using SCONFIG32 = j2534::BasicSConfig<std::uint32_t>;
using SCONFIG_LIST32 = j2534::BasicSConfigList<std::uint32_t>;
using SBYTE_ARRAY32 = j2534::BasicSByteArray<std::uint32_t>;

using PTOPEN = j2534::BasicEntryPoints<unsigned long>::Open;
using PTCLOSE = j2534::BasicEntryPoints<unsigned long>::Close;
using PTCONNECT = j2534::BasicEntryPoints<unsigned long>::Connect;
using PTDISCONNECT = j2534::BasicEntryPoints<unsigned long>::Disconnect;
using PTREADMSGS = j2534::BasicEntryPoints<unsigned long>::ReadMsgs;
using PTWRITEMSGS = j2534::BasicEntryPoints<unsigned long>::WriteMsgs;
using PTSTARTMSGFILTER = j2534::BasicEntryPoints<unsigned long>::StartMsgFilter;
using PTSTOPMSGFILTER = j2534::BasicEntryPoints<unsigned long>::StopMsgFilter;
using PTIOCTL = j2534::BasicEntryPoints<unsigned long>::Ioctl;
