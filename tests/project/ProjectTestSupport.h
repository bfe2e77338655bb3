#pragma once
// Temporary folders, files and environment for the project suites.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "platform/Notifier.h"
#include "project/XMLFileOperation.h"

namespace projecttest {

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The process-wide template values as before any scan (scans never reset them).
inline void resetTemplateValues() {
    using ZelvoBrisa::XMLFileOperation;
    XMLFileOperation::Customercode.reset();
    XMLFileOperation::number_checking = 0;
    XMLFileOperation::partAddress_Ptr = 0;
    XMLFileOperation::lenght_of_number = 0;
    XMLFileOperation::portNumber.reset();
    XMLFileOperation::hardwareNumber.reset();
}

// Sets an environment variable for the lifetime of the object.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh folder per test, a recording notifier, and the per-user folders
// pointed into the temporary folder.
class ProjectTest : public ::testing::Test {
protected:
    ProjectTest()
        : dir_(makeDir()),
          config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
          templates_("BRISA_TEMPLATE_BASE", (dir_ / "share").string()) {
        previous_ = brisa::platform::setNotifier(&notes_);
    }
    ~ProjectTest() override {
        brisa::platform::setNotifier(previous_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir() const { return dir_; }
    brisa::platform::RecordingNotifier notes_;

private:
    static std::filesystem::path makeDir() {
        std::random_device rd;
        auto p = std::filesystem::temp_directory_path() / ("brisa-project-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(p);
        return p;
    }
    std::filesystem::path dir_;
    EnvGuard config_;
    EnvGuard templates_;
    brisa::platform::Notifier* previous_ = nullptr;
};

}  // namespace projecttest
