// The UDS services of the virtual ECU, one handler per service identifier.
// Checks run in the order ISO 14229 gives: length, sub-function, session,
// identifier, security, conditions, sequence, then the request's values.
#include <algorithm>

#include "ecusim/UdsServer.h"
#include "flashfiles/Checksums.h"

namespace brisa::ecusim {

namespace {

// The caller must pass at least four bytes. The widening comes before the shift because a byte
// would otherwise be promoted to int, where a shift by 24 can reach the sign bit.
std::uint32_t be32(std::span<const std::uint8_t> d) {
    return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}

// Reads a big-endian number of one to four bytes, so 01 80 00 gives 0x018000. With more than four
// the leading bytes would be shifted out; service34 checks the lengths first.
std::uint32_t beN(std::span<const std::uint8_t> d) {
    std::uint32_t v = 0;
    for (auto b : d) v = (v << 8) | b;
    return v;
}

// Appends the high byte first, so 0x1234 goes out as 12 34.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
}

}  // namespace

// --- 10 DiagnosticSessionControl ---------------------------------------------
UdsServer::Reply UdsServer::service10(const Request& r) {
    if (r.data.size() != 2) return Reply::negative(nrc::IncorrectLength);
    const std::uint8_t s = r.sub();
    if (s != 0x01 && s != 0x02 && s != 0x03) return Reply::negative(nrc::SubFunctionNotSupported);
    // Programming is entered from the extended session; leaving it takes a default session or a reset.
    if (s == 0x02 && session_ == Session::Default) return Reply::negative(nrc::SubFunctionNotSupportedInSession);
    if (s == 0x03 && session_ == Session::Programming) return Reply::negative(nrc::SubFunctionNotSupportedInSession);
    enterSession(static_cast<Session>(s));
    Reply rep{.bytes = {0x50, s}, .suppressible = r.suppress()};
    put16(rep.bytes, static_cast<std::uint16_t>(cfg_.p2.count()));
    put16(rep.bytes, static_cast<std::uint16_t>(cfg_.p2Star.count() / 10));
    return rep;
}

// --- 11 ECUReset ---------------------------------------------------------------
UdsServer::Reply UdsServer::service11(const Request& r) {
    if (r.data.size() != 2) return Reply::negative(nrc::IncorrectLength);
    const std::uint8_t s = r.sub();
    if (s != 0x01 && s != 0x02 && s != 0x03) return Reply::negative(nrc::SubFunctionNotSupported);
    enterSession(Session::Default);
    ++resets_;
    resetRequested_ = true;
    return {.bytes = {0x51, s}, .suppressible = r.suppress()};
}

// --- 14 ClearDiagnosticInformation --------------------------------------------
// The ECU stores no DTCs; the group of all DTCs is the one group it knows.
UdsServer::Reply UdsServer::service14(const Request& r) {
    constexpr std::uint32_t kAllGroups = 0xFFFFFF;
    if (r.data.size() != 4) return Reply::negative(nrc::IncorrectLength);
    if (beN(r.data.subspan(1, 3)) != kAllGroups) return Reply::negative(nrc::OutOfRange);
    return {.bytes = {0x54}};
}

// --- 22 ReadDataByIdentifier ---------------------------------------------------
UdsServer::Reply UdsServer::service22(const Request& r) {
    if (r.data.size() < 3 || r.data.size() % 2 == 0) return Reply::negative(nrc::IncorrectLength);
    Reply rep{.bytes = {0x62}};
    bool any = false;
    for (std::size_t i = 1; i + 1 < r.data.size(); i += 2) {
        const auto id = static_cast<std::uint16_t>((r.data[i] << 8) | r.data[i + 1]);
        const auto it = didValues_.find(id);
        if (it == didValues_.end()) continue;
        any = true;
        put16(rep.bytes, id);
        rep.bytes.insert(rep.bytes.end(), it->second.begin(), it->second.end());
    }
    if (!any) return Reply::negative(nrc::OutOfRange);
    if (rep.bytes.size() > 4095) return Reply::negative(nrc::ResponseTooLong);
    return rep;
}

// --- 27 SecurityAccess ---------------------------------------------------------
UdsServer::Reply UdsServer::service27(const Request& r) {
    if (r.data.size() < 2) return Reply::negative(nrc::IncorrectLength);
    const std::uint8_t s = r.sub();
    const std::uint8_t level = (s & 1) ? s : static_cast<std::uint8_t>(s - 1);
    if (level != 0x01 && level != 0x03) return Reply::negative(nrc::SubFunctionNotSupported);
    // The programming level exists in the programming session only.
    if (level == 0x01 && session_ != Session::Programming) return Reply::negative(nrc::SubFunctionNotSupportedInSession);
    if (s & 1) {  // requestSeed
        if (r.data.size() != 2) return Reply::negative(nrc::IncorrectLength);
        if (delayUntil_ && r.now < *delayUntil_) return Reply::negative(nrc::DelayNotExpired);
        Reply rep{.bytes = {0x67, s}};
        if (unlocked_ == level) {  // already open: a zero seed, nothing to answer
            rep.bytes.resize(2 + cfg_.seedLength, 0x00);
            return rep;
        }
        if (cfg_.fixedSeed) {
            seed_ = *cfg_.fixedSeed;
        } else {
            seed_.assign(cfg_.seedLength, 0);
            do {
                for (auto& b : seed_) b = static_cast<std::uint8_t>(rng_());
            } while (std::all_of(seed_.begin(), seed_.end(), [](auto b) { return b == 0; }));
        }
        seedLevel_ = level;
        rep.bytes.insert(rep.bytes.end(), seed_.begin(), seed_.end());
        return rep;
    }
    // sendKey
    if (seedLevel_ != level) return Reply::negative(nrc::RequestSequenceError);
    if (r.data.size() != 2 + seed_.size()) return Reply::negative(nrc::IncorrectLength);
    const auto want = expectedKey(level, seed_);
    seedLevel_ = 0;  // a seed is good for one key
    seed_.clear();
    if (!std::equal(want.begin(), want.end(), r.data.begin() + 2)) {
        if (++failedAttempts_ >= cfg_.maxAttempts) {
            failedAttempts_ = 0;
            delayUntil_ = r.now + cfg_.securityDelay;
            return Reply::negative(nrc::ExceededAttempts);
        }
        return Reply::negative(nrc::InvalidKey);
    }
    failedAttempts_ = 0;
    unlocked_ = level;
    return {.bytes = {0x67, s}};
}

// --- 28 CommunicationControl ---------------------------------------------------
UdsServer::Reply UdsServer::service28(const Request& r) {
    if (r.data.size() < 2) return Reply::negative(nrc::IncorrectLength);
    if (r.sub() > 0x03) return Reply::negative(nrc::SubFunctionNotSupported);
    if (r.data.size() != 3) return Reply::negative(nrc::IncorrectLength);
    const std::uint8_t type = r.data[2];
    if ((type & 0x03) == 0 || (type & 0xFC) != 0) return Reply::negative(nrc::OutOfRange);
    return {.bytes = {0x68, r.sub()}, .suppressible = r.suppress()};
}

// --- 2E WriteDataByIdentifier --------------------------------------------------
UdsServer::Reply UdsServer::service2E(const Request& r) {
    if (r.data.size() < 4) return Reply::negative(nrc::IncorrectLength);
    const auto id = static_cast<std::uint16_t>((r.data[1] << 8) | r.data[2]);
    const auto it = cfg_.dids.find(id);
    if (it == cfg_.dids.end() || !it->second.writable || session_ != it->second.writeSession)
        return Reply::negative(nrc::OutOfRange);
    if (r.data.size() != 3 + it->second.value.size()) return Reply::negative(nrc::IncorrectLength);
    if (it->second.writeLevel != 0 && unlocked_ != it->second.writeLevel) return Reply::negative(nrc::SecurityAccessDenied);
    std::vector<std::uint8_t> value(r.data.begin() + 3, r.data.end());
    didValues_[id] = value;
    if (it->second.copyTo) didValues_[*it->second.copyTo] = value;
    written_[id] = value;
    Reply rep{.bytes = {0x6E}};
    put16(rep.bytes, id);
    return rep;
}

// --- 31 RoutineControl ---------------------------------------------------------
UdsServer::Reply UdsServer::service31(const Request& r) {
    if (r.data.size() < 4) return Reply::negative(nrc::IncorrectLength);
    const std::uint8_t s = r.sub();
    if (s < 0x01 || s > 0x03) return Reply::negative(nrc::SubFunctionNotSupported);
    const auto id = static_cast<std::uint16_t>((r.data[2] << 8) | r.data[3]);
    Reply rep;
    if (id == cfg_.eraseRoutine || id == cfg_.checkRoutine) {
        if (session_ != Session::Programming) return Reply::negative(nrc::OutOfRange);
        if (s != 0x01) return Reply::negative(nrc::SubFunctionNotSupported);
        rep = id == cfg_.eraseRoutine ? eraseRoutine(r) : checkRoutine(r);
    } else if (const auto it = cfg_.plainRoutines.find(id); it != cfg_.plainRoutines.end()) {
        if (s != 0x01) return Reply::negative(nrc::SubFunctionNotSupported);
        rep = {.bytes = {0x71, s, r.data[2], r.data[3]}};
        rep.bytes.insert(rep.bytes.end(), it->second.begin(), it->second.end());
    } else {
        return Reply::negative(nrc::OutOfRange);
    }
    rep.suppressible = rep.nrc == 0 && r.suppress();
    return rep;
}

UdsServer::Reply UdsServer::eraseRoutine(const Request& r) {
    if (unlocked_ != 0x01) return Reply::negative(nrc::SecurityAccessDenied);
    if (r.data.size() != 12) return Reply::negative(nrc::IncorrectLength);
    if (download_ && download_->active) return Reply::negative(nrc::ConditionsNotCorrect);
    const std::uint32_t address = be32(r.data.subspan(4, 4));
    const std::uint32_t size = be32(r.data.subspan(8, 4));
    const int reg = regionOf(address, size);
    if (reg < 0) return Reply::negative(nrc::OutOfRange);
    Region& region = regions_[static_cast<std::size_t>(reg)];
    const std::size_t off = address - region.cfg.start;
    std::fill_n(region.bytes.begin() + static_cast<std::ptrdiff_t>(off), size, cfg_.erasedByte);
    std::fill_n(region.erased.begin() + static_cast<std::ptrdiff_t>(off), size, true);
    erases_.push_back({address, size});
    return {.bytes = {0x71, 0x01, r.data[2], r.data[3], 0x00}, .work = cfg_.eraseTime};
}

UdsServer::Reply UdsServer::checkRoutine(const Request& r) {
    if (unlocked_ != 0x01) return Reply::negative(nrc::SecurityAccessDenied);
    const std::size_t crcLen = cfg_.checkCrc == CheckCrc::Crc32 ? 4 : 2;
    if (r.data.size() != 4 + crcLen) return Reply::negative(nrc::IncorrectLength);
    if (!download_ || !download_->exited) return Reply::negative(nrc::RequestSequenceError);
    const Region& region = regions_[static_cast<std::size_t>(download_->region)];
    const std::uint8_t* bytes = region.bytes.data() + (download_->address - region.cfg.start);
    std::vector<std::uint8_t> computed;
    if (cfg_.checkCrc == CheckCrc::Crc32) {
        const std::uint32_t c = ZelvoParserLib::CRCUtil::CalCrc32(download_->received, bytes);
        computed = {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                    static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
    } else {
        const std::uint16_t c = ZelvoParserLib::CRCUtil::crc16({bytes, download_->received});
        computed = {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
    }
    const std::vector<std::uint8_t> received(r.data.begin() + 4, r.data.end());
    const bool matched = computed == received;
    checks_.push_back({download_->address, download_->received, computed, received, matched});
    // Routine status: 00 correct, 01 incorrect.
    return {.bytes = {0x71, 0x01, r.data[2], r.data[3], static_cast<std::uint8_t>(matched ? 0x00 : 0x01)}};
}

// --- 34 RequestDownload ----------------------------------------------------------
UdsServer::Reply UdsServer::service34(const Request& r) {
    if (r.data.size() < 3) return Reply::negative(nrc::IncorrectLength);
    const std::size_t sizeLen = r.data[2] >> 4, addrLen = r.data[2] & 0x0F;
    if (sizeLen < 1 || sizeLen > 4 || addrLen < 1 || addrLen > 4) return Reply::negative(nrc::OutOfRange);
    if (r.data.size() != 3 + sizeLen + addrLen) return Reply::negative(nrc::IncorrectLength);
    if (unlocked_ != 0x01) return Reply::negative(nrc::SecurityAccessDenied);
    if (download_ && download_->active) return Reply::negative(nrc::ConditionsNotCorrect);
    if (r.data[1] != 0x00) return Reply::negative(nrc::OutOfRange);  // no compression or encryption
    const std::uint32_t address = beN(r.data.subspan(3, addrLen));
    const std::uint32_t size = beN(r.data.subspan(3 + addrLen, sizeLen));
    const int reg = regionOf(address, size);
    if (reg < 0) return Reply::negative(nrc::OutOfRange);
    if (cfg_.requireErase) {
        const Region& region = regions_[static_cast<std::size_t>(reg)];
        const auto first = region.erased.begin() + (address - region.cfg.start);
        if (!std::all_of(first, first + size, [](bool e) { return e; }))
            return Reply::negative(nrc::UploadDownloadNotAccepted);
    }
    if (download_) downloads_.push_back(*download_);
    download_ = Download{.address = address, .size = size, .region = reg, .active = true};
    // Two length bytes while they hold the block length (always so on CAN), else four.
    if (cfg_.maxBlockLength <= 0xFFFF) {
        Reply rep{.bytes = {0x74, 0x20}};
        put16(rep.bytes, static_cast<std::uint16_t>(cfg_.maxBlockLength));
        return rep;
    }
    Reply rep{.bytes = {0x74, 0x40}};
    put16(rep.bytes, static_cast<std::uint16_t>(cfg_.maxBlockLength >> 16));
    put16(rep.bytes, static_cast<std::uint16_t>(cfg_.maxBlockLength));
    return rep;
}

// --- 36 TransferData -------------------------------------------------------------
UdsServer::Reply UdsServer::service36(const Request& r) {
    if (r.data.size() < 2) return Reply::negative(nrc::IncorrectLength);
    if (!download_ || !download_->active) return Reply::negative(nrc::RequestSequenceError);
    if (r.data.size() > cfg_.maxBlockLength || r.data.size() == 2) return Reply::negative(nrc::IncorrectLength);
    Download& d = *download_;
    const std::uint8_t counter = r.data[1];
    const std::size_t n = r.data.size() - 2;
    Reply rep{.bytes = {0x76, counter}};
    if (wrongCounterNext_) rep.bytes[1] = static_cast<std::uint8_t>(counter + 1);
    if (d.lastCounter && counter == *d.lastCounter && counter != d.nextCounter) return rep;  // repeated block
    if (counter != d.nextCounter) return Reply::negative(nrc::WrongBlockSequenceCounter);
    if (std::size_t{d.received} + n > d.size) return Reply::negative(nrc::TransferDataSuspended);
    Region& region = regions_[static_cast<std::size_t>(d.region)];
    const std::size_t off = d.address - region.cfg.start + d.received;
    std::copy(r.data.begin() + 2, r.data.end(), region.bytes.begin() + static_cast<std::ptrdiff_t>(off));
    std::fill_n(region.erased.begin() + static_cast<std::ptrdiff_t>(off), n, false);
    d.received += static_cast<std::uint32_t>(n);
    ++d.blocks;
    d.lastCounter = counter;
    d.nextCounter = static_cast<std::uint8_t>(counter + 1);
    return rep;
}

// --- 37 RequestTransferExit ------------------------------------------------------
UdsServer::Reply UdsServer::service37(const Request& r) {
    if (!download_ || !download_->active) return Reply::negative(nrc::RequestSequenceError);
    if (download_->received != download_->size) return Reply::negative(nrc::RequestSequenceError);
    (void)r;
    download_->active = false;
    download_->exited = true;
    return {.bytes = {0x77}};
}

// --- 3E TesterPresent ------------------------------------------------------------
UdsServer::Reply UdsServer::service3E(const Request& r) {
    if (r.data.size() != 2) return Reply::negative(nrc::IncorrectLength);
    if (r.sub() != 0x00) return Reply::negative(nrc::SubFunctionNotSupported);
    return {.bytes = {0x7E, 0x00}, .suppressible = r.suppress()};
}

// --- 85 ControlDTCSetting --------------------------------------------------------
UdsServer::Reply UdsServer::service85(const Request& r) {
    if (r.data.size() < 2) return Reply::negative(nrc::IncorrectLength);
    if (r.sub() != 0x01 && r.sub() != 0x02) return Reply::negative(nrc::SubFunctionNotSupported);
    return {.bytes = {0xC5, r.sub()}, .suppressible = r.suppress()};
}

}  // namespace brisa::ecusim
