#include "passthru/Channel.h"

#include <algorithm>
#include <string>

namespace brisa::passthru {

using namespace j2534;
using isotp::CanFrame;

std::uint32_t busId(std::uint32_t id, unsigned long txFlags) {
    return (txFlags & CAN_29BIT_ID) ? ((id & 0x1FFFFFFF) | isotp::kExtendedIdFlag) : (id & 0x7FF);
}

std::uint32_t idFromBytes(const std::uint8_t* d) {
    return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}

std::array<std::uint8_t, 4> idToBytes(std::uint32_t id) {
    return {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id)};
}

std::optional<std::uint8_t> framePadding(unsigned long txFlags) {
    return (txFlags & ISO15765_FRAME_PAD) ? std::optional<std::uint8_t>{0x00} : std::nullopt;
}

bool matches(const std::vector<std::uint8_t>& mask, const std::vector<std::uint8_t>& pattern,
             std::span<const std::uint8_t> data) {
    if (data.size() < mask.size()) return false;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if ((data[i] & mask[i]) != (pattern[i] & mask[i])) return false;
    return true;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> kernelFilters(const std::vector<ListenSpec>& specs) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& s : specs) {
        // Only the identifier bytes can go to the kernel; data bytes are
        // still compared here.
        std::uint32_t id = 0, mask = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint8_t m = i < s.mask.size() ? s.mask[i] : 0;
            const std::uint8_t p = i < s.pattern.size() ? s.pattern[i] : 0;
            mask = (mask << 8) | m;
            id = (id << 8) | (p & m);
        }
        const bool both = (s.channelFlags & CAN_ID_BOTH) != 0;
        const bool ext = (s.channelFlags & CAN_29BIT_ID) != 0;
        mask &= (both || ext) ? 0x1FFFFFFFu : 0x7FFu;
        id &= mask;
        if (!both) {
            mask |= isotp::kExtendedIdFlag;
            if (ext) id |= isotp::kExtendedIdFlag;
        }
        // A remote frame of the identifier carries no data: it must not match.
        mask |= isotp::kRemoteFlag;
        const std::pair<std::uint32_t, std::uint32_t> f{id, mask};
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
    return out;
}

// --- filters ---------------------------------------------------------------------

namespace {

// The RxStatus width bit of what a flow-control filter's link receives.
unsigned long widthOf(const Filter& flt) {
    return (flt.link.config().rxId & isotp::kExtendedIdFlag) ? CAN_29BIT_ID : 0;
}

}  // namespace

Received Filter::indication(unsigned long timestamp) const {
    return {ISO15765, ISO15765_FIRST_FRAME | widthOf(*this), timestamp, {pattern.begin(), pattern.begin() + 4}};
}

Received Filter::message(std::span<const std::uint8_t> payload, unsigned long timestamp) const {
    std::vector<std::uint8_t> data(pattern.begin(), pattern.begin() + 4);
    data.insert(data.end(), payload.begin(), payload.end());
    return {ISO15765, widthOf(*this), timestamp, std::move(data)};
}

// --- channels --------------------------------------------------------------------

long checkConnect(unsigned long protocol, unsigned long flags, unsigned long baud) {
    if (protocol != ISO15765 && protocol != CAN) return fail(ERR_INVALID_PROTOCOL_ID, "only CAN and ISO15765 are supported");
    if (flags & ISO15765_ADDR_TYPE) return fail(ERR_NOT_SUPPORTED, "extended addressing is not supported");
    if (flags & ~(CAN_29BIT_ID | CAN_ID_BOTH)) return fail(ERR_INVALID_FLAGS, "unknown connect flags");
    if (baud < 10000 || baud > 1000000) return fail(ERR_INVALID_BAUDRATE, "bit rate out of range");
    return STATUS_NOERROR;
}

bool Channel::hears(bool extended) const {
    if (flags & CAN_ID_BOTH) return true;
    return extended == ((flags & CAN_29BIT_ID) != 0);
}

std::optional<Received> Channel::admit(const CanFrame& frame, unsigned long timestamp) const {
    const bool ext = (frame.id & isotp::kExtendedIdFlag) != 0;
    if (!hears(ext)) return std::nullopt;
    const auto idBytes = idToBytes(frame.id & 0x1FFFFFFF);
    std::vector<std::uint8_t> data(idBytes.begin(), idBytes.end());
    data.insert(data.end(), frame.data.begin(), frame.data.begin() + frame.len);
    bool pass = false, block = false;
    for (const auto& [fid, flt] : filters) {
        if (!matches(flt.mask, flt.pattern, data)) continue;
        (flt.type == PASS_FILTER ? pass : block) = true;
    }
    if (!pass || block) return std::nullopt;
    return Received{CAN, ext ? CAN_29BIT_ID : 0, timestamp, std::move(data)};
}

Filter* Channel::receiverOf(const CanFrame& frame) {
    if (!hears((frame.id & isotp::kExtendedIdFlag) != 0)) return nullptr;
    const auto idBytes = idToBytes(frame.id & 0x1FFFFFFF);
    for (auto& [fid, flt] : filters)
        if (matches(flt.mask, flt.pattern, idBytes)) return &flt;
    return nullptr;
}

Filter* Channel::senderTo(std::uint32_t txId) {
    for (auto& [fid, flt] : filters)
        if (flt.type == FLOW_CONTROL_FILTER && flt.flowControlId == txId) return &flt;
    return nullptr;
}

long Channel::enqueue(const PASSTHRU_MSG& m, std::uint64_t seq) {
    if (m.ProtocolID != protocol) return fail(ERR_MSG_PROTOCOL_ID, "message protocol differs from the channel's");
    const std::size_t maxSize = iso() ? 4 + isotp::kMaxMessageSize : 12;
    const std::size_t minSize = iso() ? 5 : 4;
    if (m.DataSize < minSize || m.DataSize > maxSize) return fail(ERR_INVALID_MSG, "message size out of range");
    if (m.TxFlags & ISO15765_ADDR_TYPE) return fail(ERR_NOT_SUPPORTED, "extended addressing is not supported");
    // A channel of 29-bit identifiers only sends 29-bit frames, flagged or not.
    const unsigned long txFlags = m.TxFlags | (((flags & CAN_29BIT_ID) && !(flags & CAN_ID_BOTH)) ? CAN_29BIT_ID : 0);
    Pending p{seq, {m.Data, m.Data + m.DataSize}, txFlags};
    if (!iso()) {
        if (rawTx.size() >= kTxQueueLimit) return fail(ERR_BUFFER_FULL, "transmit queue full");
        rawTx.push_back(std::move(p));
        return STATUS_NOERROR;
    }
    Filter* flt = senderTo(busId(idFromBytes(m.Data), txFlags));
    if (!flt) return fail(ERR_NO_FLOW_CONTROL, "no flow-control filter for this identifier");
    if (flt->queue.size() >= kTxQueueLimit) return fail(ERR_BUFFER_FULL, "transmit queue full");
    flt->queue.push_back(std::move(p));
    return STATUS_NOERROR;
}

CanFrame Channel::frameOf(const Pending& p) {
    CanFrame f;
    f.id = busId(idFromBytes(p.data.data()), p.txFlags);
    f.len = static_cast<std::uint8_t>(p.data.size() - 4);
    std::copy(p.data.begin() + 4, p.data.end(), f.data.begin());
    return f;
}

std::optional<Received> Channel::echoOf(const Pending& p, unsigned long timestamp) const {
    if (!loopback) return std::nullopt;
    return Received{protocol, TX_MSG_TYPE | (p.txFlags & CAN_29BIT_ID), timestamp, p.data};
}

void Channel::push(Received msg) {
    if (rx.size() >= kRxQueueLimit) rx.pop_front();
    rx.push_back(std::move(msg));
}

long Channel::startFilter(unsigned long type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                          const PASSTHRU_MSG* flowControl, unsigned long& filter) {
    if (!mask || !pattern) return fail(ERR_NULL_PARAMETER, "mask and pattern are required");
    if (type != PASS_FILTER && type != BLOCK_FILTER && type != FLOW_CONTROL_FILTER)
        return fail(ERR_FAILED, "unknown filter type");
    if (iso() != (type == FLOW_CONTROL_FILTER))
        return fail(ERR_NOT_SUPPORTED, iso() ? "ISO15765 channels take flow-control filters"
                                             : "flow-control filters need an ISO15765 channel");
    if (iso() && !flowControl) return fail(ERR_NULL_PARAMETER, "a flow-control filter needs its flow-control message");
    if (mask->ProtocolID != protocol || pattern->ProtocolID != protocol ||
        (flowControl && iso() && flowControl->ProtocolID != protocol))
        return fail(ERR_MSG_PROTOCOL_ID, "filter message protocol differs from the channel's");
    if (mask->DataSize != pattern->DataSize || mask->DataSize == 0 || mask->DataSize > 12 ||
        (iso() && (mask->DataSize != 4 || flowControl->DataSize != 4)))
        return fail(ERR_INVALID_MSG, "filter messages must hold the identifier (4 bytes)");
    if (filters.size() >= kMaxFilters) return fail(ERR_EXCEEDED_LIMIT, "all filters are in use");

    Filter f;
    f.type = type;
    f.mask.assign(mask->Data, mask->Data + mask->DataSize);
    f.pattern.assign(pattern->Data, pattern->Data + pattern->DataSize);
    if (iso()) {
        f.flowControlId = busId(idFromBytes(flowControl->Data), flowControl->TxFlags | (flags & CAN_29BIT_ID));
        f.flowControlFlags = flowControl->TxFlags;
        for (const auto& [fid, other] : filters)
            if (other.flowControlId == f.flowControlId || (other.pattern == f.pattern && other.mask == f.mask))
                return fail(ERR_NOT_UNIQUE, "a flow-control filter for these identifiers exists");
        f.link = isotp::Link(linkConfig(f));
    }
    filter = nextFilter++;
    filters.emplace(filter, std::move(f));
    return STATUS_NOERROR;
}

long Channel::stopFilter(unsigned long filter, std::vector<std::uint64_t>& dropped) {
    const auto it = filters.find(filter);
    if (it == filters.end()) return fail(ERR_INVALID_FILTER_ID, "no such filter");
    for (const auto& p : it->second.queue) dropped.push_back(p.seq);
    filters.erase(it);
    return STATUS_NOERROR;
}

void Channel::clearFilters(std::vector<std::uint64_t>& dropped) {
    for (const auto& [fid, flt] : filters)
        for (const auto& p : flt.queue) dropped.push_back(p.seq);
    filters.clear();
}

void Channel::clearTransmit(std::vector<std::uint64_t>& dropped) {
    for (auto& [fid, flt] : filters) {
        const std::size_t keep = flt.busy ? 1 : 0;
        for (std::size_t i = keep; i < flt.queue.size(); ++i) dropped.push_back(flt.queue[i].seq);
        flt.queue.resize(std::min(flt.queue.size(), keep));
    }
    for (const auto& p : rawTx) dropped.push_back(p.seq);
    rawTx.clear();
}

std::vector<std::uint64_t> Channel::queued() const {
    std::vector<std::uint64_t> out;
    for (const auto& [fid, flt] : filters)
        for (const auto& p : flt.queue) out.push_back(p.seq);
    for (const auto& p : rawTx) out.push_back(p.seq);
    return out;
}

long Channel::configure(unsigned long ioctlId, SCONFIG_LIST* list, const std::function<long(unsigned long)>& rateChange) {
    if (!list) return fail(ERR_NULL_PARAMETER, "configuration list missing");
    if (list->NumOfParams > 0 && !list->ConfigPtr) return fail(ERR_NULL_PARAMETER, "configuration list has no entries");
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& c = list->ConfigPtr[i];
        unsigned long* field = nullptr;
        unsigned long max = 0xFF;
        switch (c.Parameter) {
        case DATA_RATE: field = &baud; max = 1000000; break;
        case LOOPBACK: field = &loopback; max = 1; break;
        case ISO15765_BS: field = iso() ? &blockSize : nullptr; break;
        case ISO15765_STMIN: field = iso() ? &stMin : nullptr; break;
        case ISO15765_WFT_MAX: field = iso() ? &waitFrameMax : nullptr; break;
        default: break;
        }
        if (!field) return fail(ERR_NOT_SUPPORTED, "parameter " + std::to_string(c.Parameter) + " is not supported");
        if (ioctlId == GET_CONFIG) {
            c.Value = *field;
            continue;
        }
        if (c.Parameter == DATA_RATE && (c.Value < 10000 || c.Value > max))
            return fail(ERR_INVALID_BAUDRATE, "bit rate out of range");
        if (c.Value > max) return fail(ERR_INVALID_IOCTL_VALUE, "value out of range");
        if (c.Parameter == DATA_RATE)
            if (const long rc = rateChange(c.Value); rc != STATUS_NOERROR) return rc;
        *field = c.Value;
        if (iso())
            for (auto& [fid, flt] : filters)
                flt.link.setReceiveParameters(static_cast<std::uint8_t>(blockSize), static_cast<std::uint8_t>(stMin));
    }
    return STATUS_NOERROR;
}

isotp::LinkConfig Channel::linkConfig(const Filter& flt) const {
    isotp::LinkConfig c;
    c.txId = flt.flowControlId;
    c.rxId = busId(idFromBytes(flt.pattern.data()), flags & CAN_29BIT_ID);
    c.blockSize = static_cast<std::uint8_t>(blockSize);
    c.stMin = static_cast<std::uint8_t>(stMin);
    c.padding = framePadding(flt.flowControlFlags);
    c.maxWaitFrames = static_cast<unsigned>(waitFrameMax);
    return c;
}

void Channel::listen(std::vector<ListenSpec>& out) const {
    for (const auto& [fid, flt] : filters)
        if (flt.type != BLOCK_FILTER) out.push_back({flags, flt.mask, flt.pattern});
}

}  // namespace brisa::passthru
