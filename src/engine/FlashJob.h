#pragma once
// One flash job as a value: what its caller hands it and what its services
// carry from one request to the next. Every job starts from a fresh one, so
// engines running side by side share nothing and a job never sees the
// leftovers of the one before.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/Models.h"
#include "project/XMLFileOperation.h"

namespace UDSClientAccess {

// What the window, the runner or a station gives a job when it starts.
struct JobSettings {
    // The prepared segments, per datablock key.
    RovadavDataModels::FlashFileMap Flashingfiles;
    // The job's own working folder, deleted when the job ends; empty: none.
    std::string Folder_path;
    // Seed-key library that security access loads; empty: the fallback key.
    std::string dll_FilePath;
    // Appended by a "Customercode" write.
    std::string Tester_serial_number;
    // The template values (customer code, number length and check); nullopt:
    // those of the last template scan, copied when the job begins.
    std::optional<ZelvoBrisa::TemplateValues> templates;
};

struct FlashJob : JobSettings {
    FlashJob() = default;
    explicit FlashJob(JobSettings settings) : JobSettings(std::move(settings)) {}

    // The datablock being programmed (set before its procedure runs).
    std::int32_t code_address = 0;
    std::int32_t code_length = 0;
    std::string file_path;
    // Block length the ECU granted in its RequestDownload answer.
    std::uint32_t data_length_36 = 0;

    // One checksum per qualifying datablock, taken in order by the check routines.
    std::vector<std::uint16_t> CRC16List;
    std::vector<std::uint32_t> CRC32List;
    std::int32_t CRC_16_INDEX = 0;
    std::int32_t CRC_32_INDEX = 0;

    // The service identifiers this job has sent: an answer naming one of them
    // but not the running service is a late answer to an earlier request.
    std::bitset<256> requested;

    // Status of the next result line; back to 0 once the line is raised.
    std::uint8_t E_FLAG = 0;

    void clearChecksums() {
        CRC16List.clear();
        CRC32List.clear();
        CRC_16_INDEX = 0;
        CRC_32_INDEX = 0;
    }
};

}  // namespace UDSClientAccess
