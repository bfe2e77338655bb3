#include "app/ZelvoBrisa.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWindow>

#include "app/AppTexts.h"
#include "app/HistoryDialog.h"
#include "app/Icons.h"
#include "app/StationRunner.h"
#include "app/TemplateSelectionDialog.h"
#include "platform/Notifier.h"

namespace ZelvoBrisa {

ZelvoBrisa::ZelvoBrisa(std::unique_ptr<FlashBackend> backend, QWidget* parent)
    : QMainWindow(parent), backend_(backend ? std::move(backend) : std::make_unique<EngineFlashBackend>()) {
    setObjectName("ZelvoBrisa");
    setWindowTitle(texts::kCaption);
    setWindowIcon(brisaIcon("app"));

    logic_ = std::make_unique<MainWindowLogic>(*this, *backend_, [this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    });
    stationBackend_ = std::make_unique<EngineStationBackend>();
    station_ = std::make_unique<StationLogic>(*this, *stationBackend_, [this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    });

    buildMenus();
    buildToolbar();
    mainTabs = new QTabWidget(this);
    mainTabs->setObjectName("mainTabs");
    mainTabs->addTab(buildFlashPage(), "Flash");
    mainTabs->addTab(buildConfigPage(), "Config");
    setCentralWidget(mainTabs);
    buildStatusStrip();

    resize(1200, 760);
    fitToScreen();
}

void ZelvoBrisa::fitToScreen() {
    const QScreen* screen = windowHandle() && windowHandle()->screen() ? windowHandle()->screen()
                                                                        : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QMargins frame(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                   frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
    if (frame.isNull()) {
        const int border = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this);
        frame = QMargins(border, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this) + border, border, border);
    }
    const QSize room = area.size().shrunkBy(frame);
    resize(std::min(width(), room.width()), std::min(height(), room.height()));
    const QSize outer = size().grownBy(frame);
    // move() places the frame's corner.
    move(area.topLeft() + QPoint((area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2));
}

void ZelvoBrisa::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (fittedWhenShown_) return;
    fittedWhenShown_ = true;
    // The real frame is known once the window manager has framed the window.
    QTimer::singleShot(0, this, [this] { fitToScreen(); });
}

// The logic joins its threads first; the engine then waits for a job that still ends.
// A station still running is aborted and waited for before either.
ZelvoBrisa::~ZelvoBrisa() {
    // Each logic object goes before the backend it refers to. Doing this in the body means the
    // widgets still exist if a closing logic calls the view. backend_ follows with the other
    // members, after the body.
    station_.reset();
    stationBackend_.reset();
    logic_.reset();
}

// Call this once the constructor is done, when the widgets that the logic fills are in place.
void ZelvoBrisa::Start() { logic_->Start(); }

// At most one of these dialogs is open: a second request brings the first to the front. That test
// relies on templateDialog reading as null once the dialog has deleted itself.
void ZelvoBrisa::openNewProject() {
    if (templateDialog) {
        templateDialog->raise();
        templateDialog->activateWindow();
        return;
    }
    // The model is opened before the dialog is built, so a failed scan leaves no half-filled
    // window behind.
    TemplateSelectionModel model;
    if (!model.open()) return;  // the scan's failure was shown
    auto* dialog = new TemplateSelection(std::move(model), this);
    // The callback is set before the dialog is shown. It captures the window, which is also the
    // dialog's parent and so outlives it.
    dialog->settings = [this](const RovadavDataModels::CanDeviceSettingsAttributes& record, const std::string& path,
                              const std::vector<std::string>& types) { logic_->onNewProject(record, path, types); };
    templateDialog = dialog;
    dialog->show();
}

// The station is asked first, and if it refuses, the project logic is not asked at all. An ignored
// event keeps the window open. Once closeWindow has set closeAgreed_, neither is asked again.
void ZelvoBrisa::closeEvent(QCloseEvent* event) {
    if (closeAgreed_ || (station_->requestClose() && logic_->requestClose()))
        event->accept();
    else
        event->ignore();
}

bool ZelvoBrisa::refuseWhileStationRuns() {
    // A result of true means the user was told and the caller must stop. The test is for running,
    // not for active, so a station that has finished does not block New or Load.
    if (!station_->running()) return false;
    brisa::platform::showMessage(texts::kStationStillRunning, "Information", brisa::platform::MessageIcon::Information);
    return true;
}

// An open history window is reloaded and brought forward instead of opening a second one. As it
// deletes itself on close, the test relies on historyDialog reading as null afterwards, and the
// returned pointer must not be kept beyond that.
HistoryDialog* ZelvoBrisa::openHistory() {
    if (historyDialog) {
        historyDialog->reload();
    } else {
        historyDialog = new HistoryDialog(this);
        historyDialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    historyDialog->show();
    historyDialog->raise();
    historyDialog->activateWindow();
    return historyDialog;
}

}  // namespace ZelvoBrisa
