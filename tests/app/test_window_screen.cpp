// The window on small screens: the whole window, its status strip included,
// stays inside the screen's available area. Each screen needs a QApplication
// of its own (the offscreen platform takes its screens at start-up), so each
// case runs in a child process and reports what it measured.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QStatusBar>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/ZelvoBrisa.h"
#include "e2e/E2eSupport.h"
#include "platform/Notifier.h"

namespace {

namespace fs = std::filesystem;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(const Rect& r) const { return r.x >= x && r.y >= y && r.x + r.w <= x + w && r.y + r.h <= y + h; }
};
std::ostream& operator<<(std::ostream& o, const Rect& r) { return o << r.w << "x" << r.h << "+" << r.x << "+" << r.y; }

Rect rectOf(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

struct Measured {
    Rect area, frame, strip;
    std::vector<std::pair<std::string, Rect>> items;  // the strip's widgets, in screen coordinates
};

// In the child: the window on a screen of width x height (logical pixels
// before scale), measured after it is shown; a grab for the eye.
[[noreturn]] void measureInChild(const fs::path& dir, int width, int height, const char* scale, const fs::path& out,
                                 const std::string& shot) {
    const fs::path config = dir / "screen.json";
    std::ofstream(config) << "{\"screens\":[{\"name\":\"s\",\"x\":0,\"y\":0,\"width\":" << width << ",\"height\":"
                          << height << ",\"logicalDpi\":96,\"logicalBaseDpi\":96,\"dpr\":1}]}";
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
    if (scale) ::setenv("QT_SCALE_FACTOR", scale, 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("BRISA_TEMPLATE_BASE", (e2e::sourceDir() / "examples").c_str(), 1);
    brisa::platform::RecordingNotifier notes;
    brisa::platform::setNotifier(&notes);
    int argc = 1;
    char name[] = "test_app_window_screen";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    int code = 1;
    {
        ZelvoBrisa::ZelvoBrisa w;
        w.Start();
        w.show();
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        std::ofstream o(out);
        auto put = [&](const char* key, const Rect& r) { o << key << ' ' << r.x << ' ' << r.y << ' ' << r.w << ' ' << r.h << '\n'; };
        put("area", rectOf(w.screen()->availableGeometry()));
        put("frame", rectOf(w.frameGeometry()));
        QStatusBar* strip = w.statusBar();
        put("strip", rectOf(QRect(strip->mapToGlobal(QPoint(0, 0)), strip->size())));
        for (QWidget* child : strip->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!child->isVisible()) continue;
            const std::string label = child->objectName().isEmpty() ? "widget" : child->objectName().toStdString();
            put(("item:" + label).c_str(), rectOf(QRect(child->mapToGlobal(QPoint(0, 0)), child->size())));
        }
        const fs::path shots = fs::path(std::getenv("BRISA_BUILD_DIR") ? std::getenv("BRISA_BUILD_DIR") : ".") / "screenshots";
        fs::create_directories(shots);
        w.grab().save(QString::fromStdString((shots / (shot + ".png")).string()));
        code = o ? 0 : 1;
    }
    std::_Exit(code);
}

Measured measure(const fs::path& dir, int width, int height, const char* scale, const std::string& shot) {
    const fs::path out = dir / "measured.txt";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) measureInChild(dir, width, height, scale, out, shot);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not measure the window";
    Measured m;
    std::ifstream in(out);
    for (std::string key; in >> key;) {
        Rect r;
        in >> r.x >> r.y >> r.w >> r.h;
        if (key == "area") m.area = r;
        else if (key == "frame") m.frame = r;
        else if (key == "strip") m.strip = r;
        else m.items.emplace_back(key.substr(5), r);
    }
    return m;
}

TEST(WindowOnSmallScreens, TheWholeStatusStripIsOnTheScreen) {
    struct Case {
        const char* what;
        int width, height;
        const char* scale;
    } cases[] = {
        {"1024x768", 1024, 768, nullptr},
        {"1920x1080 at scale 1.5", 1920, 1080, "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir dir;
        const std::string shot = std::string("main-small-screen-") + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + (c.scale ? "-scaled" : "");
        const Measured m = measure(dir.path(), c.width, c.height, c.scale, shot);
        ASSERT_GT(m.area.w, 0);
        ASSERT_GT(m.strip.h, 0);
        EXPECT_TRUE(m.area.contains(m.frame)) << "window " << m.frame << " on " << m.area;
        EXPECT_TRUE(m.area.contains(m.strip)) << "status strip " << m.strip << " on " << m.area;
        ASSERT_FALSE(m.items.empty());
        for (const auto& [name, r] : m.items) EXPECT_TRUE(m.strip.contains(r)) << name << " " << r << " in " << m.strip;
    }
}

}  // namespace
