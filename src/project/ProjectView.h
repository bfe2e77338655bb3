#pragma once
// What the project commands read from and show in the main window. The
// window implements it over its widgets; MemoryProjectView keeps the same
// state in plain fields (the headless runner and tests).
#include <string>
#include <vector>

namespace ZelvoBrisa {

// One row of the datablock list, cells in the list's column order.
struct DatablockRow {
    bool Select = false;
    std::string Path;
    std::string Type;
    std::string Datablock;
    std::string Checksum;
    std::string Signature;
    // No flash file at Path when the project was read: shown marked, kept
    // and saved as it is, refused by Flash while selected.
    bool Missing = false;

    bool operator==(const DatablockRow&) const = default;
};

// Icon keys of the project status label.
inline constexpr const char* kStatusIconLoaded = "status";
inline constexpr const char* kStatusIconAddProject = "load";

class ProjectView {
public:
    virtual ~ProjectView() = default;

    // Reading.
    virtual std::string physicalCanIdText() const = 0;
    virtual std::string functionalCanIdText() const = 0;
    virtual std::string responseCanIdText() const = 0;
    virtual std::string baudRateText() const = 0;  // the shown choice; empty when none
    virtual std::vector<DatablockRow> datablockRows() const = 0;  // top to bottom
    virtual std::string securityPathText() const = 0;

    // Showing.
    virtual void setCanIdTexts(const std::string& physical, const std::string& functional,
                               const std::string& response) = 0;
    virtual void selectBaudRate(const std::string& choice) = 0;  // one of the four choices
    virtual void clearBaudRate() = 0;
    // The tick box follows: set exactly when the path is not empty.
    virtual void setSecurityPath(const std::string& path, bool tick) = 0;
    virtual void setDatablockRows(const std::vector<DatablockRow>& rows) = 0;
    // The types the datablock dialog offers.
    virtual void setSupportedTypes(const std::vector<std::string>& types) = 0;
    virtual void setProjectStatus(const std::string& text, const std::string& iconKey) = 0;
    virtual void clearProjectStatus() = 0;
    // The "Recents" submenu, one item per path.
    virtual void setRecentItems(const std::vector<std::string>& paths) = 0;
};

// The window's state without widgets.
class MemoryProjectView : public ProjectView {
public:
    std::string physical, functional, response;
    std::string baudRate;
    std::vector<DatablockRow> rows;
    std::string securityPath;
    bool securityTick = false;
    std::vector<std::string> supportedTypes;
    std::string statusText, statusIcon;
    std::vector<std::string> recentItems;

    std::string physicalCanIdText() const override { return physical; }
    std::string functionalCanIdText() const override { return functional; }
    std::string responseCanIdText() const override { return response; }
    std::string baudRateText() const override { return baudRate; }
    std::vector<DatablockRow> datablockRows() const override { return rows; }
    std::string securityPathText() const override { return securityPath; }

    void setCanIdTexts(const std::string& p, const std::string& f, const std::string& r) override {
        physical = p;
        functional = f;
        response = r;
    }
    void selectBaudRate(const std::string& choice) override { baudRate = choice; }
    void clearBaudRate() override { baudRate.clear(); }
    void setSecurityPath(const std::string& path, bool tick) override {
        securityPath = path;
        securityTick = tick;
    }
    void setDatablockRows(const std::vector<DatablockRow>& r) override { rows = r; }
    void setSupportedTypes(const std::vector<std::string>& t) override { supportedTypes = t; }
    void setProjectStatus(const std::string& text, const std::string& icon) override {
        statusText = text;
        statusIcon = icon;
    }
    void clearProjectStatus() override {
        statusText.clear();
        statusIcon.clear();
    }
    void setRecentItems(const std::vector<std::string>& paths) override { recentItems = paths; }
};

}  // namespace ZelvoBrisa
