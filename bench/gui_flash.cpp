// The operator's window, offscreen, flashing one project once: what
// bench/gui_memory.sh measures. Not installed; the window itself has no
// option to start a flash without a click.
//
//   brisa-bench-gui-flash PROJECT.zProj SEEDKEY_LIB [LOG]
//
// Opens PROJECT as the most recent project, trusts SEEDKEY_LIB for this run,
// presses Flash and waits until the job has ended and the window is idle;
// then saves the trace log to LOG (as the Log button does). Message boxes go
// to stderr. Exit status 0 when the job status reads "Programming Success...".
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QTimer>

#include "app/FlashChain.h"
#include "app/ZelvoBrisa.h"
#include "platform/LibraryTrust.h"
#include "project/RecentProjects.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fputs("usage: brisa-bench-gui-flash PROJECT.zProj SEEDKEY_LIB [LOG]\n", stderr);
        return 2;
    }
    const std::string project = argv[1], seedKey = argv[2], log = argc > 3 ? argv[3] : "";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    // Trusted for the window's own session, as the operator's "yes" would.
    const brisa::platform::LibraryCheck check = brisa::platform::checkLibrary(seedKey);
    if (check.sha256.empty()) {
        std::fprintf(stderr, "cannot trust %s\n", seedKey.c_str());
        return 2;
    }
    auto backend = std::make_unique<ZelvoBrisa::EngineFlashBackend>();
    backend->trustForThisRun(check);
    std::filesystem::create_directories(ZelvoBrisa::RecentProjects::filePath().parent_path());
    ZelvoBrisa::RecentProjects::RecentItems = {project};
    ZelvoBrisa::RecentProjects::SaveRecentItems();

    int status = 1;
    {
        ZelvoBrisa::ZelvoBrisa window(std::move(backend));
        window.resize(1200, 760);
        window.Start();
        window.show();
        QTimer::singleShot(0, &window, [&] { window.Flashbtn->click(); });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &window, [&] {
            if (window.logic().busy()) return;
            poll.stop();
            const QString outcome = window.jobStatusBox->text();
            std::fprintf(stderr, "job status: %s; trace rows: %d\n", outcome.toUtf8().constData(),
                         window.traceModel->rowCount());
            if (!log.empty()) window.logic().Save_Log(log);
            status = outcome == "Programming Success..." ? 0 : 1;
            QApplication::quit();
        });
        poll.start(100);
        QApplication::exec();
    }
    return status;
}
