#pragma once
// What sets one PassThru library apart from another: how the name given to
// PassThruOpen becomes a bus, and how that bus is opened. The entry points
// (EntryPoints.cpp, compiled into each library) ask the library's backend().
#include <memory>
#include <string>

#include "passthru/Device.h"

namespace brisa::passthru {

struct OpenTarget {
    std::string key;      // one open device per key
    std::string address;  // what open() is given
};

class Backend {
public:
    virtual ~Backend() = default;
    // name: PassThruOpen's argument, may be null. STATUS_NOERROR or a J2534 code (lastError set).
    virtual long resolve(const char* name, OpenTarget& out) = 0;
    virtual long open(const OpenTarget& target, std::unique_ptr<FrameTransport>& out) = 0;
    virtual DeviceOptions options() const { return {}; }
    virtual const char* inUseText() const = 0;
    virtual const char* noProgrammingVoltageText() const = 0;
};

// Defined once in each library.
Backend& backend();

}  // namespace brisa::passthru
