#pragma once
// The window's pictures: the desktop theme's icon where it has one, else our
// own, drawn here so that the program needs no image files or plug-ins.
#include <QIcon>
#include <QString>

namespace ZelvoBrisa {

// Keys: app, connect, disconnect, hardware, new, load, save, export, log, exit,
// start-trace, stop-trace, discard, status, browse, add, change, up, down,
// remove, datablocks, communication, security, manual, contact, can, usb.
QIcon brisaIcon(const QString& key);
// Our own drawing of the key at the given size (also for tests).
QPixmap drawIcon(const QString& key, int size);

}  // namespace ZelvoBrisa
