#pragma once
// Read-only memory mapping of a whole input file.
#include <cstddef>
#include <filesystem>
#include <string>

namespace brisa::platform {

class MappedInputFile {
public:
    enum class Status { Ok, OpenFailed, MapFailed };

    MappedInputFile() = default;
    ~MappedInputFile() { close(); }
    MappedInputFile(const MappedInputFile&) = delete;
    MappedInputFile& operator=(const MappedInputFile&) = delete;
    MappedInputFile(MappedInputFile&& other) noexcept;
    MappedInputFile& operator=(MappedInputFile&& other) noexcept;

    // An empty file cannot be mapped and gives MapFailed, as on Windows.
    Status open(const std::filesystem::path& path);
    void close();

    // Gives the pages wholly before p back to the system; a forward reader
    // calls it as it goes so a large input never stays resident whole. The
    // pages read again from the file if touched later.
    void releaseBefore(const char* p);

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool isOpen() const { return data_ != nullptr; }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
};

}  // namespace brisa::platform
