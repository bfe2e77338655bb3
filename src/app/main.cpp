// Brisa's window. No command-line options: everything comes from the project.
#include <exception>

#include <QApplication>
#include <QStyleFactory>

#include "app/Icons.h"
#include "app/QtNotifier.h"
#include "app/ZelvoBrisa.h"
#include "platform/Notifier.h"

int main(int argc, char** argv) {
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
