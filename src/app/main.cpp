// Brisa's window. No options of its own beyond --help and --version:
// everything comes from the project. Qt's own options (-platform ...) still work.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include <QApplication>
#include <QStyleFactory>

#include "app/Icons.h"
#include "app/QtNotifier.h"
#include "app/ZelvoBrisa.h"
#include "flashfiles/SegmentWriter.h"
#include "platform/Notifier.h"
#include "platform/Version.h"

namespace {

constexpr const char* kHelp =
    "usage: brisa\n"
    "Opens the operator's window on the most recent project (File > Load for another).\n"
    "Settings come from the environment: BRISA_TEMPLATE_BASE (template folder base),\n"
    "BRISA_PASSTHRU_PATH (PassThru descriptor folders), XDG_CONFIG_HOME, XDG_CACHE_HOME,\n"
    "BRISA_SEEDKEY_MASK, BRISA_CONTACT. For scripts and stations use brisa-flash.\n";

}  // namespace

int main(int argc, char** argv) {
    // A peer or reader that went away is an error with its reason, never the end of the window.
    std::signal(SIGPIPE, SIG_IGN);
    // Answered before Qt starts, so they work without a display.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("brisa %s\n", brisa::platform::kVersion);
            return 0;
        }
    }
    // A file size limit makes segment writes fail with a reason instead of killing the window.
    ZelvoParserLib::ignoreFileSizeLimitSignal();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Brisa");
    QApplication::setDesktopFileName("brisa");
    if (QStyle* style = QStyleFactory::create("Fusion")) QApplication::setStyle(style);
    QApplication::setWindowIcon(ZelvoBrisa::brisaIcon("app"));

    ZelvoBrisa::QtNotifier notifier;
    brisa::platform::setNotifier(&notifier);
    try {
        ZelvoBrisa::ZelvoBrisa window;
        notifier.setParentWindow(&window);
        window.Start();
        window.show();
        QApplication::exec();
    } catch (const ZelvoBrisa::StartupFailed&) {
        // Its reason has been shown already.
    } catch (const std::exception& e) {
        brisa::platform::showError(e.what());
    }
    brisa::platform::setNotifier(nullptr);
    return 0;
}
