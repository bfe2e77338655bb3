#pragma once
// The window's rules that need no widgets: identifier filter, bit-rate
// choice, datablock list editing, the log file, result colours and the status
// strip's texts. Trace rows and log lines live in session/TraceFormat.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/Models.h"
#include "project/ProjectView.h"
#include "session/TraceFormat.h"

namespace ZelvoBrisa {

// --- Communication page -----------------------------------------------------

// Keeps 0-9, a-f and A-F in order, as typed; drops everything else.
std::string FilterHexInput(const std::string& text);
// Position of a bit-rate text among the four choices, or nullopt.
std::optional<int> baudRateIndex(const std::string& text);
// The choice's text, or "" for no choice (-1 or out of range).
std::string baudRateText(int index);

// The text fields of the DoIP group.
enum class DoipField { Address, DiscoverInterface, TesterAddress, EcuAddress, FunctionalAddress, ActivationType, CaFile };
// The addresses and the activation type: filtered as the CAN identifiers are.
bool isHexDoipField(DoipField field);
// The record's text behind a field.
std::string& doipText(RovadavDataModels::DoipAttributes& doip, DoipField field);

// --- datablock list ---------------------------------------------------------

// What the datablock menu shows besides "Add" and "Change" (always shown).
struct DatablockMenu {
    bool moveUp = false;
    bool moveDown = false;
    bool remove = false;

    bool operator==(const DatablockMenu&) const = default;
};
DatablockMenu DataBlockcontextMenuStripOptions(std::size_t rowCount);

// A row as the datablock dialog makes it: ticked, file name of the path,
// Checksum and Signature "null".
DatablockRow makeDatablockRow(const std::string& type, const std::string& path);

// Moves rows[row] by delta (-1 up, +1 down). Returns the row's new position,
// or nullopt when it cannot move (first row up, last row down, bad index).
std::optional<int> moveDatablockRow(std::vector<DatablockRow>& rows, int row, int delta);

// The details box: four lines, each ended by "\n".
std::string datablockDetails(const DatablockRow& row);

// --- trace and results (rows and log lines: session/TraceFormat.h) ----------

enum class ResultColour { Default, Red, Green };
// Line status 1 red, 2 green, anything else the grid's default.
ResultColour resultColour(std::uint8_t status);

// A trace record as the window keeps it: the engine's bytes and the small
// fields of its row. Texts are built only to draw a cell or save the log, so
// a 4 KB TransferData block costs 4 KB, not its 12 KB of hex text per copy.
struct TraceEntry {
    brisa::platform::LocalTime time{};
    std::string kind;
    std::string messageId;  // the identifier a TX or RX row names
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;  // only what a row shows: none for other kinds
};
// Shared by the log and the trace grid, which drop rows independently.
using TraceEntryPtr = std::shared_ptr<const TraceEntry>;

TraceEntry makeTraceEntry(const std::string& kind, std::uint32_t length, std::vector<std::uint8_t> bytes,
                          const std::string& physicalId, const std::string& responseId,
                          const brisa::platform::LocalTime& now);
// The row and log line makeTraceRow and traceLogLine give for the same record.
TraceRow traceRow(const TraceEntry& entry);
// What a trace row names as sender: the CAN identifiers, or over DoIP the
// tester's and the ECU's logical addresses (physical, response).
std::pair<std::string, std::string> traceIdentifiers(const RovadavDataModels::CanDeviceSettingsAttributes& settings);
std::string traceLogLine(const TraceEntry& entry);
// The Data cell as drawn: at most `shown` bytes, then "…" when some are left out.
std::string traceDataCell(const TraceEntry& entry, std::size_t shown);
inline constexpr const char* kCutMark = "\xE2\x80\xA6";  // "…"

enum class LogSaveStatus { Saved, CannotOpen, WriteFailed };
struct LogSaveResult {
    LogSaveStatus status = LogSaveStatus::Saved;
    std::string reason;  // for WriteFailed
};
// Appends every line, each followed by "\n", to the file (created when missing).
LogSaveResult appendLogLines(const std::string& path, const std::vector<std::string>& lines);
// The same for lines made one at a time, line(0) .. line(count - 1), so a
// long log never exists as text all at once.
LogSaveResult appendLogLines(const std::string& path, std::size_t count,
                             const std::function<std::string(std::size_t)>& line);

// --- status strip -----------------------------------------------------------

// "Current Flashing : <progress/1024> (KB)"
std::string currentFlashingLabel(std::int64_t progress);

// The support contact text: BRISA_CONTACT, or a hint how to set it.
std::string supportContact();
inline constexpr const char* kDefaultContact = "No support number configured (set BRISA_CONTACT)";

}  // namespace ZelvoBrisa
