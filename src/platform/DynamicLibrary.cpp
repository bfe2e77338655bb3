#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace brisa::platform {
namespace {

// The loader serialises dlopen and dlclose itself, but behind a lock the
// thread sanitizer cannot see; channels of one process load and unload their
// libraries from several threads, so they take this one too.
std::mutex loaderMutex;

}  // namespace

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool DynamicLibrary::open(const std::string& path) {
    close();
    error_.clear();
    if (path.empty()) {
        error_ = "no library path";
        return false;
    }
    std::lock_guard lock(loaderMutex);
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = ::dlerror();
        error_ = e ? e : "dlopen failed";
        return false;
    }
    return true;
}

bool DynamicLibrary::close() {
    if (!handle_) return false;
    std::lock_guard lock(loaderMutex);
    int rc = ::dlclose(handle_);
    handle_ = nullptr;
    return rc == 0;
}

void* DynamicLibrary::symbol(const char* name) const {
    if (!handle_) return nullptr;
    return ::dlsym(handle_, name);
}

void* DynamicLibrary::release() { return std::exchange(handle_, nullptr); }

}  // namespace brisa::platform
