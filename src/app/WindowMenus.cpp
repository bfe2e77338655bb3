// The window's menus and toolbar.
#include <QActionGroup>
#include <QMenuBar>
#include <QToolBar>

#include "app/AppTexts.h"
#include "app/Icons.h"
#include "app/ZelvoBrisa.h"
#include "platform/Notifier.h"

namespace ZelvoBrisa {

void ZelvoBrisa::buildMenus() {
    QMenu* file = menuBar()->addMenu("File");
    newAction = file->addAction(brisaIcon("new"), "New", this, [this] {
        if (!refuseWhileStationRuns()) openNewProject();
    });
    loadAction = file->addAction(brisaIcon("load"), "Load", this, [this] {
        if (!refuseWhileStationRuns()) logic_->DoLoadProject();
    });
    openStationAction = file->addAction(brisaIcon("load"), "Open Station…", this, [this] {
        if (logic_->busy()) {
            brisa::platform::showMessage(texts::kJobStillRunning, "Information", brisa::platform::MessageIcon::Information);
            return;
        }
        station_->onOpenStation();
    });
    saveAction = file->addAction(brisaIcon("save"), "Save", this, [this] { logic_->onSaveMenu(); });
    recentsMenu = file->addMenu("Recents");
    exportMenuAction = file->addAction(brisaIcon("export"), "Export");
    exportMenuAction->setEnabled(false);
    file->addSeparator();
    exitAction = file->addAction(brisaIcon("exit"), "Exit", this, &QWidget::close);

    QMenu* tool = menuBar()->addMenu("Tool");
    QMenu* iface = tool->addMenu("Interface");
    iface->setToolTipsVisible(true);
    auto* group = new QActionGroup(this);
    canAction = iface->addAction(brisaIcon("can"), "CAN", this, [this] { logic_->onInterfaceCan(); });
    canAction->setToolTip("it enables CAN to Flash");
    usbAction = iface->addAction(brisaIcon("usb"), "USB", this, [this] { logic_->onInterfaceUsb(); });
    for (QAction* a : {canAction, usbAction}) {
        a->setCheckable(true);
        group->addAction(a);
    }
    historyAction = tool->addAction("History…", this, [this] { openHistory(); });

    QMenu* help = menuBar()->addMenu("Help");
    manualAction = help->addAction(brisaIcon("manual"), "User Manual");
    contactAction = help->addAction(brisaIcon("contact"), "Contact Us", this, [this] { logic_->ContactUS(); });
}

void ZelvoBrisa::buildToolbar() {
    QToolBar* bar = addToolBar("Toolbar");
    bar->setObjectName("mainToolbar");
    bar->setMovable(false);
    bar->setIconSize(QSize(28, 28));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    auto add = [&](const char* icon, const char* tip) {
        QAction* a = bar->addAction(brisaIcon(icon), tip);
        a->setToolTip(tip);
        return a;
    };
    connectButton = add("connect", "Connect");
    disconnectButton = add("disconnect", "Disconnect");
    connect(disconnectButton, &QAction::triggered, this, [this] { logic_->onDisconnect(); });
    hardwareButton = add("hardware", "Hardwere Settings");
    hardwareButton->setEnabled(false);
    bar->addSeparator();
    loadButton = add("load", "Load");
    connect(loadButton, &QAction::triggered, this, [this] {
        if (!refuseWhileStationRuns()) logic_->DoLoadProject();
    });
    saveButton = add("save", "Save");
    connect(saveButton, &QAction::triggered, this, [this] { logic_->onSaveToolbar(); });
    exportButton = add("export", "Export");
    connect(exportButton, &QAction::triggered, this, [this] { logic_->DOExportProject(); });
    bar->addSeparator();
    logsButton = add("log", "Log");
    connect(logsButton, &QAction::triggered, this, [this] { logic_->onLogs(); });
}

}  // namespace ZelvoBrisa
