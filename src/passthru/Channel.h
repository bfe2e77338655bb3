#pragma once
// The J2534 side of a PassThru device: channels with their connect flags and
// configuration parameters, their filters (pass, block, flow control) and
// what each lets in, and the ISO-TP link of each flow-control filter. Nothing
// here touches the bus or a clock of its own: the device (Device.h) moves
// the frames, paces them and says when a message is on the bus.
//
// Calls return J2534 status codes and leave the reason of a failure in
// lastError(); nothing throws.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "isotp/CanFrame.h"
#include "isotp/IsoTp.h"
#include "passthru/LastError.h"
#include "vehicle/J2534.h"

namespace brisa::passthru {

// A message for PassThruReadMsgs: received, an indication, or a loopback copy.
struct Received {
    unsigned long protocol, rxStatus, timestamp;
    std::vector<std::uint8_t> data;  // identifier bytes included
};

// A message PassThruWriteMsgs queued; seq names it until it is on the bus.
struct Pending {
    std::uint64_t seq;
    std::vector<std::uint8_t> data;  // identifier bytes included
    unsigned long txFlags;
};

// The identifier as the bus carries it: bit 31 marks 29 bits.
std::uint32_t busId(std::uint32_t id, unsigned long txFlags);
// The first four bytes of a J2534 message, most significant first.
std::uint32_t idFromBytes(const std::uint8_t* d);
std::array<std::uint8_t, 4> idToBytes(std::uint32_t id);
// What ISO15765_FRAME_PAD in these flags asks of the link.
std::optional<std::uint8_t> framePadding(unsigned long txFlags);
// A J2534 filter's rule: every masked bit of data as in pattern; data shorter than the mask never matches.
bool matches(const std::vector<std::uint8_t>& mask, const std::vector<std::uint8_t>& pattern,
             std::span<const std::uint8_t> data);

// A pass or flow-control filter as the kernel filter is made from it.
struct ListenSpec {
    unsigned long channelFlags = 0;  // CAN_29BIT_ID, CAN_ID_BOTH
    std::vector<std::uint8_t> mask, pattern;  // the filter's first bytes: the identifier
};
// (id, mask) pairs in CanFrame ids for setReceiveFilters.
std::vector<std::pair<std::uint32_t, std::uint32_t>> kernelFilters(const std::vector<ListenSpec>& specs);

struct Filter {
    unsigned long type = j2534::PASS_FILTER;
    std::vector<std::uint8_t> mask, pattern;
    std::uint32_t flowControlId = 0;  // bus identifier, flow-control filters only
    unsigned long flowControlFlags = 0;
    isotp::Link link;  // flow-control filters only
    // Messages for the link in order; busy: the front one is on the link.
    std::deque<Pending> queue;
    bool busy = false;
    bool framesQueued = false;  // frames of the link wait to go out (the device's mark)

    // What the link's events become for a reader: a first-frame indication, a whole message.
    Received indication(unsigned long timestamp) const;
    Received message(std::span<const std::uint8_t> payload, unsigned long timestamp) const;
};

inline constexpr std::size_t kRxQueueLimit = 1000;
inline constexpr std::size_t kTxQueueLimit = 1000;
inline constexpr unsigned long kMaxFilters = 10;

// STATUS_NOERROR, or why a channel cannot be had with these (the bus is asked apart).
long checkConnect(unsigned long protocol, unsigned long flags, unsigned long baud);

struct Channel {
    unsigned long id = 0;
    unsigned long protocol = 0, flags = 0, baud = 0;
    unsigned long loopback = 0, blockSize = 0, stMin = 0, waitFrameMax = 0;
    std::map<unsigned long, Filter> filters;
    unsigned long nextFilter = 1;
    std::deque<Received> rx;
    std::deque<Pending> rawTx;  // CAN channel

    bool iso() const { return protocol == j2534::ISO15765; }
    // Whether frames of this identifier width reach the channel (CAN_29BIT_ID, CAN_ID_BOTH).
    bool hears(bool extended) const;

    // A CAN channel: the message a frame from the bus becomes, when a pass
    // filter and no block filter match it.
    std::optional<Received> admit(const isotp::CanFrame& frame, unsigned long timestamp) const;
    // An ISO15765 channel: the flow-control filter whose link takes the
    // frame, the first whose pattern its identifier matches.
    Filter* receiverOf(const isotp::CanFrame& frame);
    // The flow-control filter that sends to this bus identifier.
    Filter* senderTo(std::uint32_t txId);

    // PassThruWriteMsgs: queues the message as seq (rawTx, or its
    // flow-control filter's queue), or says why not.
    long enqueue(const PASSTHRU_MSG& msg, std::uint64_t seq);
    // A raw CAN message as its frame.
    static isotp::CanFrame frameOf(const Pending& p);
    // The copy a LOOPBACK channel reads of a message it sent.
    std::optional<Received> echoOf(const Pending& p, unsigned long timestamp) const;
    // Keeps the newest kRxQueueLimit messages.
    void push(Received msg);

    long startFilter(unsigned long type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                     const PASSTHRU_MSG* flowControl, unsigned long& filter);
    // The messages that will not go out any more are added to dropped.
    long stopFilter(unsigned long filter, std::vector<std::uint64_t>& dropped);
    void clearFilters(std::vector<std::uint64_t>& dropped);
    // CLEAR_TX_BUFFER: messages not yet started are dropped; one already
    // being segmented is finished, so the ECU never sees half a message.
    void clearTransmit(std::vector<std::uint64_t>& dropped);
    // Every message still queued.
    std::vector<std::uint64_t> queued() const;

    // GET_CONFIG or SET_CONFIG. A new DATA_RATE is given to rateChange
    // first, which may refuse it (a J2534 code, lastError set).
    long configure(unsigned long ioctlId, SCONFIG_LIST* list, const std::function<long(unsigned long)>& rateChange);
    isotp::LinkConfig linkConfig(const Filter& flt) const;
    // What the pass and flow-control filters listen to.
    void listen(std::vector<ListenSpec>& out) const;
};

}  // namespace brisa::passthru
