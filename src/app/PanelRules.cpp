#include "app/PanelRules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/AppTexts.h"

namespace ZelvoBrisa {

// "0x7E0" gives "07E0": the x goes, but the leading zero stays.
std::string FilterHexInput(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) kept.push_back(c);
    return kept;
}

std::optional<int> baudRateIndex(const std::string& text) {
    for (std::size_t i = 0; i < texts::kBaudRates.size(); ++i)
        if (text == texts::kBaudRates[i]) return static_cast<int>(i);
    return std::nullopt;
}

std::string baudRateText(int index) {
    // The sign is tested before the cast, because -1 as std::size_t would be a huge index.
    if (index < 0 || index >= static_cast<int>(texts::kBaudRates.size())) return {};
    return texts::kBaudRates[static_cast<std::size_t>(index)];
}

bool isHexDoipField(DoipField field) {
    return field == DoipField::TesterAddress || field == DoipField::EcuAddress ||
           field == DoipField::FunctionalAddress || field == DoipField::ActivationType;
}

std::string& doipText(RovadavDataModels::DoipAttributes& doip, DoipField field) {
    switch (field) {
        case DoipField::Address: return doip.Address;
        case DoipField::DiscoverInterface: return doip.DiscoverInterface;
        case DoipField::TesterAddress: return doip.TesterAddress;
        case DoipField::EcuAddress: return doip.EcuAddress;
        case DoipField::FunctionalAddress: return doip.FunctionalAddress;
        case DoipField::ActivationType: return doip.ActivationType;
        case DoipField::CaFile: return doip.CaFile;
    }
    return doip.Address;
}

DatablockMenu DataBlockcontextMenuStripOptions(std::size_t rowCount) {
    if (rowCount == 0) return {.moveUp = false, .moveDown = false, .remove = false};
    if (rowCount == 1) return {.moveUp = false, .moveDown = false, .remove = true};
    return {.moveUp = true, .moveDown = true, .remove = true};
}

DatablockRow makeDatablockRow(const std::string& type, const std::string& path) {
    DatablockRow row;
    row.Select = true;
    row.Path = path;
    row.Type = type;
    row.Datablock = std::filesystem::path(path).filename().string();
    row.Checksum = "null";
    row.Signature = "null";
    return row;
}

std::optional<int> moveDatablockRow(std::vector<DatablockRow>& rows, int row, int delta) {
    const int count = static_cast<int>(rows.size());
    // target is the position after the move, so it needs no correction once the row is erased.
    // With A B C, row 1 and delta +1, the erase leaves A C and the insert at 2 gives A C B.
    const int target = row + delta;
    if (row < 0 || row >= count || target < 0 || target >= count) return std::nullopt;
    DatablockRow moved = std::move(rows[static_cast<std::size_t>(row)]);
    rows.erase(rows.begin() + row);
    rows.insert(rows.begin() + target, std::move(moved));
    return target;
}

std::string datablockDetails(const DatablockRow& row) {
    const std::filesystem::path name(row.Datablock);
    std::string text;
    text += "File Name : " + name.filename().string() + "\n";
    text += "Type : " + row.Type + "\n";
    text += "File Path : " + row.Path + "\n";
    // The extension keeps its dot, so app.hex gives ".hex"; a name without an extension leaves the
    // field blank.
    text += "File Type : " + name.extension().string() + "\n";
    return text;
}

ResultColour resultColour(std::uint8_t status) {
    if (status == 1) return ResultColour::Red;
    if (status == 2) return ResultColour::Green;
    return ResultColour::Default;
}

std::pair<std::string, std::string> traceIdentifiers(const RovadavDataModels::CanDeviceSettingsAttributes& settings) {
    const auto& doip = settings.Doip;
    if (!doip) return {settings.PhysicalCANID, settings.ResponseCANID};
    return {doip->TesterAddress.empty() ? std::string(texts::kDoipDefaultTester) : doip->TesterAddress, doip->EcuAddress};
}

TraceEntry makeTraceEntry(const std::string& kind, std::uint32_t length, std::vector<std::uint8_t> bytes,
                          const std::string& physicalId, const std::string& responseId,
                          const brisa::platform::LocalTime& now) {
    TraceEntry entry;
    entry.time = now;
    entry.kind = kind;
    entry.length = length;
    const bool tx = kind == "TX";
    if (tx || kind == "RX") {
        entry.messageId = tx ? physicalId : responseId;
        bytes.resize(std::min<std::size_t>(length, bytes.size()));
        entry.bytes = std::move(bytes);
    }
    return entry;
}

TraceRow traceRow(const TraceEntry& entry) {
    // The entry holds just the identifier that applies, so it fills both identifier arguments and
    // the kind makes no difference.
    return makeTraceRow(entry.kind, entry.length, entry.bytes, entry.messageId, entry.messageId, entry.time);
}

std::string traceLogLine(const TraceEntry& entry) { return traceLogLine(traceRow(entry)); }

std::string traceDataCell(const TraceEntry& entry, std::size_t shown) {
    // With shown at 4, four bytes appear without the mark, while six appear as the first four
    // followed by it.
    if (entry.bytes.size() <= shown) return traceHexBytes(entry.bytes.data(), entry.bytes.size());
    return traceHexBytes(entry.bytes.data(), shown) + kCutMark;
}

LogSaveResult appendLogLines(const std::string& path, const std::vector<std::string>& lines) {
    // Capturing lines by reference is enough, as the other overload has finished with the callback
    // when it returns.
    return appendLogLines(path, lines.size(), [&lines](std::size_t i) { return lines[i]; });
}

LogSaveResult appendLogLines(const std::string& path, std::size_t count,
                             const std::function<std::string(std::size_t)>& lineAt) {
    if (path.empty()) return {LogSaveStatus::CannotOpen, {}};
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file) return {LogSaveStatus::CannotOpen, {}};
    bool ok = true;
    // The first failed write ends the loop, leaving the lines before it in the file. With a count
    // of 0 the file is still created and the result is Saved.
    for (std::size_t i = 0; i < count && ok; ++i) {
        const std::string line = lineAt(i);
        ok = std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fputc('\n', file) != EOF;
    }
    // errno is taken before fclose, which may overwrite it; the reason then belongs to the write
    // that failed.
    const int err = ok ? 0 : errno;
    // A full disk often shows only when the buffer is flushed.
    if (std::fclose(file) != 0 && ok) return {LogSaveStatus::WriteFailed, std::strerror(errno)};
    if (!ok) return {LogSaveStatus::WriteFailed, std::strerror(err)};
    return {};
}

std::string currentFlashingLabel(std::int64_t progress) {
    // Integer division drops the remainder: 2047 bytes show as 1 (KB).
    return "Current Flashing : " + std::to_string(progress / 1024) + " (KB)";
}

std::string supportContact() {
    const char* value = std::getenv("BRISA_CONTACT");
    // A variable that is set but empty counts as not set.
    return value && *value ? value : kDefaultContact;
}

}  // namespace ZelvoBrisa
