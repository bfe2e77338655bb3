/*
 * Builds the program's icons by key, drawing them with QPainter on a grid of 32 by 32 units.
 * brisaIcon draws the key at four sizes and, for keys listed in themeNames, lets the desktop
 * theme's icon take precedence. drawIcon sets up the pixmap and the scale, and draw picks the
 * shapes for the key, partly through the helpers folder, page, arrow and plug. The painter's pen
 * and brush carry over from one shape to the next, so a shape must set what it needs before
 * drawing.
 */
#include "app/Icons.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace ZelvoBrisa {
namespace {

// Workshop colours: clear on light and dark toolbars alike.
const QColor kBlue(0x1f, 0x5f, 0xa8);
const QColor kGreen(0x2e, 0x8b, 0x3e);
const QColor kRed(0xc0, 0x30, 0x2a);
const QColor kAmber(0xe0, 0xa0, 0x20);
const QColor kGrey(0x55, 0x5b, 0x63);
const QColor kPaper(0xfa, 0xfa, 0xf5);

void folder(QPainter& p, const QColor& c) {
    p.setPen(QPen(c.darker(140), 1.5));
    p.setBrush(c);
    QPainterPath path;
    path.moveTo(3, 9);
    path.lineTo(12, 9);
    path.lineTo(14, 12);
    path.lineTo(29, 12);
    path.lineTo(29, 27);
    path.lineTo(3, 27);
    path.closeSubpath();
    p.drawPath(path);
}

void page(QPainter& p) {
    p.setPen(QPen(kGrey, 1.5));
    p.setBrush(kPaper);
    p.drawRect(QRectF(7, 3, 18, 26));
}

// Draws the shaft and two barbs of 7 units that leave the tip at 35 degrees on either side of it.
// The two points must differ, because the direction of the barbs comes from the line between them.
void arrow(QPainter& p, QPointF from, QPointF to, const QColor& c, qreal width = 3.5) {
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(from, to);
    // Runs from the tip back to the tail, so the copies keep the tip as their fixed point when
    // length and angle change. An arrow pointing straight up gives 270 degrees here and barbs at
    // 305 and 235.
    const QLineF line(to, from);
    QLineF a = line;
    a.setLength(7);
    a.setAngle(line.angle() + 35);
    QLineF b = line;
    b.setLength(7);
    b.setAngle(line.angle() - 35);
    p.drawLine(a);
    p.drawLine(b);
}

void plug(QPainter& p, const QColor& c, bool broken) {
    p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(2, 16), QPointF(9, 16));
    p.drawLine(QPointF(23, 16), QPointF(30, 16));
    p.setBrush(c);
    p.drawRoundedRect(QRectF(8, 10, 7, 12), 2, 2);
    // The left half ends at x 15. Joined, the right half starts at 16 and the pin runs from 14 to
    // 16; broken, both move 3 units to the right.
    p.drawRoundedRect(QRectF(broken ? 19 : 16, 10, 6, 12), 2, 2);
    p.drawLine(QPointF(broken ? 17 : 14, 13), QPointF(broken ? 19 : 16, 13));
    if (broken) {
        p.setPen(QPen(kRed, 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(15, 4), QPointF(19, 28));
    }
}

// Expects a painter already scaled to the 32-unit grid. An unknown key matches no branch and
// leaves the pixmap transparent.
void draw(QPainter& p, const QString& key) {
    p.setRenderHint(QPainter::Antialiasing);
    if (key == "app") {
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        p.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
        p.setPen(QPen(QColor(0xd0, 0xe0, 0xf5), 2));
        // Four pins at x 9, 14, 19 and 24 on the upper and lower edge, partly outside the body
        // that spans 2 to 30.
        for (int i = 0; i < 4; ++i) {
            p.drawLine(QPointF(9 + i * 5, 0.5), QPointF(9 + i * 5, 3));
            p.drawLine(QPointF(9 + i * 5, 29), QPointF(9 + i * 5, 31.5));
        }
        QPainterPath bolt;
        bolt.moveTo(18, 5);
        bolt.lineTo(9, 18);
        bolt.lineTo(15, 18);
        bolt.lineTo(13, 27);
        bolt.lineTo(23, 13);
        bolt.lineTo(17, 13);
        bolt.closeSubpath();
        // Without this the bolt would get the light outline used for the pins.
        p.setPen(Qt::NoPen);
        p.setBrush(kAmber);
        p.drawPath(bolt);
    } else if (key == "connect") {
        plug(p, kGreen, false);
    } else if (key == "disconnect") {
        plug(p, kGrey, true);
    } else if (key == "hardware") {
        p.setPen(QPen(kGrey, 2));
        // Pins at 10, 14, 18 and 22 on all four sides; the body is drawn afterwards and covers
        // their inner ends.
        for (int i = 0; i < 4; ++i) {
            p.drawLine(QPointF(10 + i * 4, 4), QPointF(10 + i * 4, 8));
            p.drawLine(QPointF(10 + i * 4, 24), QPointF(10 + i * 4, 28));
            p.drawLine(QPointF(4, 10 + i * 4), QPointF(8, 10 + i * 4));
            p.drawLine(QPointF(24, 10 + i * 4), QPointF(28, 10 + i * 4));
        }
        p.setBrush(kGrey.lighter(150));
        p.drawRoundedRect(QRectF(8, 8, 16, 16), 2, 2);
    } else if (key == "new") {
        page(p);
        p.setPen(QPen(kGreen, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(16, 10), QPointF(16, 22));
        p.drawLine(QPointF(10, 16), QPointF(22, 16));
    } else if (key == "load" || key == "browse") {
        // Both keys share the folder: browse adds three dots at x 10, 16 and 22, load an upward
        // arrow.
        folder(p, kAmber);
        if (key == "browse") {
            p.setPen(Qt::NoPen);
            p.setBrush(kGrey);
            for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(10 + i * 6, 20), 1.8, 1.8);
        } else {
            arrow(p, QPointF(16, 25), QPointF(16, 14), kBlue, 3);
        }
    } else if (key == "save") {
        p.setPen(QPen(kBlue.darker(130), 1.5));
        p.setBrush(kBlue);
        p.drawRoundedRect(QRectF(4, 4, 24, 24), 3, 3);
        p.setBrush(kPaper);
        p.drawRect(QRectF(9, 4, 14, 9));
        p.setBrush(QColor(0xdd, 0xdd, 0xdd));
        p.drawRect(QRectF(8, 17, 16, 11));
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        p.drawRect(QRectF(18, 6, 3, 5));
    } else if (key == "export") {
        p.setPen(QPen(kGrey, 2));
        p.setBrush(kPaper);
        p.drawRect(QRectF(4, 12, 18, 16));
        // Starts inside the box and ends beyond its upper right corner, so it must be drawn after
        // the box.
        arrow(p, QPointF(12, 20), QPointF(27, 5), kGreen, 3);
    } else if (key == "log") {
        page(p);
        p.setPen(QPen(kBlue, 2));
        // Text lines at y 9 to 25 in steps of 4; the last one stops at x 17 like the end of a
        // paragraph.
        for (int i = 0; i < 5; ++i) p.drawLine(QPointF(11, 9 + i * 4), QPointF(i == 4 ? 17 : 21, 9 + i * 4));
    } else if (key == "exit") {
        p.setPen(QPen(kGrey, 2));
        p.setBrush(kPaper);
        p.drawRect(QRectF(4, 4, 14, 24));
        arrow(p, QPointF(12, 16), QPointF(29, 16), kRed, 3);
    } else if (key == "start-trace") {
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        QPolygonF play;
        play << QPointF(9, 6) << QPointF(26, 16) << QPointF(9, 26);
        p.drawPolygon(play);
    } else if (key == "stop-trace") {
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        p.drawRoundedRect(QRectF(8, 8, 16, 16), 2, 2);
    } else if (key == "discard") {
        p.setPen(QPen(kGrey, 2));
        p.setBrush(QColor(0xe8, 0xe8, 0xe8));
        p.drawRect(QRectF(9, 10, 14, 18));
        p.drawLine(QPointF(6, 8), QPointF(26, 8));
        p.drawLine(QPointF(13, 5), QPointF(19, 5));
        for (int i = 0; i < 3; ++i) p.drawLine(QPointF(12.5 + i * 3.5, 13), QPointF(12.5 + i * 3.5, 25));
    } else if (key == "status") {
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        p.drawEllipse(QRectF(3, 3, 26, 26));
        p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // A polyline stays open and unfilled, although the green brush is still set.
        p.drawPolyline(QPolygonF() << QPointF(9, 16) << QPointF(14, 21) << QPointF(23, 11));
    } else if (key == "add") {
        p.setPen(QPen(kGreen, 4.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(16, 6), QPointF(16, 26));
        p.drawLine(QPointF(6, 16), QPointF(26, 16));
    } else if (key == "remove") {
        p.setPen(QPen(kRed, 4.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(6, 16), QPointF(26, 16));
    } else if (key == "change") {
        p.setPen(QPen(kAmber.darker(130), 1.5));
        p.setBrush(kAmber);
        QPolygonF pencil;
        pencil << QPointF(22, 4) << QPointF(28, 10) << QPointF(11, 27) << QPointF(4, 28) << QPointF(5, 21);
        p.drawPolygon(pencil);
    } else if (key == "up") {
        arrow(p, QPointF(16, 27), QPointF(16, 6), kBlue, 4);
    } else if (key == "down") {
        arrow(p, QPointF(16, 5), QPointF(16, 26), kBlue, 4);
    } else if (key == "datablocks") {
        p.setPen(QPen(kBlue.darker(140), 1.5));
        for (int i = 0; i < 3; ++i) {
            // The middle bar is amber and the outer ones blue: factor 100 leaves the top bar's
            // colour unchanged, 160 makes the bottom one lighter.
            p.setBrush(i == 1 ? kAmber : kBlue.lighter(100 + i * 30));
            p.drawRect(QRectF(5, 5 + i * 8, 22, 6));
        }
    } else if (key == "communication" || key == "can") {
        p.setPen(QPen(kBlue, 2.5, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        QPolygonF wave;
        wave << QPointF(2, 20) << QPointF(7, 20) << QPointF(7, 10) << QPointF(13, 10) << QPointF(13, 20)
             << QPointF(17, 20) << QPointF(17, 10) << QPointF(25, 10) << QPointF(25, 20) << QPointF(30, 20);
        p.drawPolyline(wave);
        p.setPen(QPen(kGrey, 1.5));
        p.drawLine(QPointF(2, 26), QPointF(30, 26));
    } else if (key == "usb") {
        p.setPen(QPen(kGrey, 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(16, 4), QPointF(16, 28));
        p.drawLine(QPointF(16, 20), QPointF(9, 14));
        p.drawLine(QPointF(16, 16), QPointF(23, 11));
        p.setBrush(kGrey);
        p.drawEllipse(QPointF(16, 27), 2.5, 2.5);
        p.drawRect(QRectF(21, 8, 4, 4));
        p.drawEllipse(QPointF(9, 13), 2, 2);
    } else if (key == "security") {
        p.setPen(QPen(kGrey, 3));
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree: 180 * 16 is the half circle over the
        // top, from (23, 11) to (9, 11), where the two legs continue.
        p.drawArc(QRectF(9, 3, 14, 16), 0, 180 * 16);
        p.drawLine(QPointF(9, 11), QPointF(9, 15));
        p.drawLine(QPointF(23, 11), QPointF(23, 15));
        p.setPen(Qt::NoPen);
        p.setBrush(kAmber);
        p.drawRoundedRect(QRectF(6, 14, 20, 15), 2, 2);
        p.setBrush(kGrey);
        p.drawEllipse(QPointF(16, 21), 2.5, 2.5);
    } else if (key == "manual") {
        p.setPen(QPen(kBlue.darker(130), 1.5));
        p.setBrush(kBlue);
        p.drawRoundedRect(QRectF(6, 3, 20, 26), 2, 2);
        p.setPen(QPen(Qt::white, 2));
        p.drawLine(QPointF(11, 10), QPointF(21, 10));
        p.drawLine(QPointF(11, 15), QPointF(19, 15));
    } else if (key == "contact") {
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        QPainterPath handset;
        handset.moveTo(7, 5);
        handset.lineTo(12, 5);
        handset.lineTo(14, 11);
        handset.lineTo(11, 13);
        handset.quadTo(14, 19, 19, 21);
        handset.lineTo(21, 18);
        handset.lineTo(27, 20);
        handset.lineTo(27, 25);
        handset.quadTo(12, 28, 5, 9);
        handset.closeSubpath();
        p.drawPath(handset);
    }
}

// Keys without an entry, such as "connect" or "usb", always use our own drawing. The table is
// built on the first call and then shared.
const QHash<QString, QString>& themeNames() {
    static const QHash<QString, QString> names = {
        {"new", "document-new"},       {"load", "document-open"},    {"save", "document-save"},
        {"exit", "application-exit"},  {"add", "list-add"},          {"remove", "list-remove"},
        {"up", "go-up"},               {"down", "go-down"},          {"change", "document-edit"},
        {"browse", "folder-open"},     {"start-trace", "media-playback-start"},
        {"stop-trace", "media-playback-stop"}, {"discard", "edit-clear"}, {"manual", "help-contents"},
        {"contact", "call-start"},
    };
    return names;
}

}  // namespace

QPixmap drawIcon(const QString& key, int size) {
    QPixmap pixmap(size, size);
    // A new QPixmap holds undefined pixels, so the background has to be cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    // Maps the 32-unit grid to the wanted size: factor 0.5 at 16 pixels, 1.5 at 48.
    p.scale(size / 32.0, size / 32.0);
    draw(p, key);
    return pixmap;
}

QIcon brisaIcon(const QString& key) {
    QIcon own;
    // Each size is drawn afresh instead of scaled from one pixmap, which keeps the lines sharper
    // at these sizes.
    for (int size : {16, 24, 32, 48}) own.addPixmap(drawIcon(key, size));
    const QString theme = themeNames().value(key);
    // value gives an empty string for a key without an entry; fromTheme falls back to our drawing
    // when the theme has no such icon.
    return theme.isEmpty() ? own : QIcon::fromTheme(theme, own);
}

}  // namespace ZelvoBrisa
