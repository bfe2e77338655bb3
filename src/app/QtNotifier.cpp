/*
 * Shows a message as a modal box on the thread this object lives in, whichever thread asks for it.
 * Calls from other threads travel through Qt's event queue, so the box appears only while that
 * thread runs its event loop.
 */
#include "app/QtNotifier.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>

namespace ZelvoBrisa {

using brisa::platform::Message;
using brisa::platform::MessageIcon;

QtNotifier::QtNotifier(QWidget* parent) : parent_(parent) {}

void QtNotifier::show(const Message& msg) {
    // A blocking queued call to the current thread would deadlock, so the box is opened directly
    // here.
    if (QThread::currentThread() == thread()) {
        showBox(msg);
        return;
    }
    // The worker's copy stays valid while it waits; a queued box keeps its own.
    if (msg.wait)
        QMetaObject::invokeMethod(this, [this, &msg] { showBox(msg); }, Qt::BlockingQueuedConnection);
    else
        QMetaObject::invokeMethod(this, [this, copy = msg] { showBox(copy); }, Qt::QueuedConnection);
}

void QtNotifier::showBox(const Message& msg) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (msg.icon) {
        case MessageIcon::None: icon = QMessageBox::NoIcon; break;
        case MessageIcon::Information: icon = QMessageBox::Information; break;
        case MessageIcon::Warning: icon = QMessageBox::Warning; break;
        case MessageIcon::Error: icon = QMessageBox::Critical; break;
        case MessageIcon::Question: icon = QMessageBox::Question; break;
    }
    QMessageBox box(icon, QString::fromStdString(msg.caption), QString::fromStdString(msg.text), QMessageBox::Ok,
                    parent_);
    box.setObjectName("brisaMessageBox");
    // exec returns when the box is closed, and that is what releases a caller blocked in show().
    box.exec();
}

}  // namespace ZelvoBrisa
