#pragma once
// Message boxes of every subsystem, shown as dialogs on the UI thread. A
// caller on another thread that must wait for the operator blocks until the
// box is closed; one that need not wait queues the box and goes on.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "platform/Notifier.h"

namespace ZelvoBrisa {

class QtNotifier final : public QObject, public brisa::platform::Notifier {
    Q_OBJECT
public:
    // Create on the UI thread. Boxes are centred on parent while it lives.
    explicit QtNotifier(QWidget* parent = nullptr);
    void show(const brisa::platform::Message& msg) override;
    void setParentWindow(QWidget* parent) { parent_ = parent; }

private:
    void showBox(const brisa::platform::Message& msg);
    QPointer<QWidget> parent_;
};

}  // namespace ZelvoBrisa
