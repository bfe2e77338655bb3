#pragma once
// dlopen/dlsym/dlclose behind one owner.
#include <string>

namespace brisa::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { close(); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

    // Loads with RTLD_NOW | RTLD_LOCAL. False (and lastError()) when it fails.
    bool open(const std::string& path);
    // True when a loaded library was released (or none was loaded: false).
    bool close();
    bool isOpen() const { return handle_ != nullptr; }
    void* symbol(const char* name) const;
    template <class Fn>
    Fn function(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }
    // Gives up ownership: the library stays loaded for the rest of the run.
    void* release();
    const std::string& lastError() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace brisa::platform
