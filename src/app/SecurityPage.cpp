// The Security page: the seed-key tick and library, the tester serial number.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/Icons.h"
#include "app/WindowParts.h"
#include "app/ZelvoBrisa.h"

namespace ZelvoBrisa {

QWidget* ZelvoBrisa::buildSecurityPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 12, 16, 12);

    auto* tickRow = new QHBoxLayout;
    securityTick = new QCheckBox(page);
    securityTick->setObjectName("securityTick");
    auto* title = new QLabel("Security", page);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setBold(true);
    title->setFont(font);
    auto* picture = new QLabel(page);
    picture->setPixmap(drawIcon("security", 32));
    tickRow->addWidget(securityTick);
    tickRow->addWidget(picture);
    tickRow->addWidget(title);
    tickRow->addStretch(1);
    connect(securityTick, &QCheckBox::clicked, this, [this](bool ticked) { logic_->onSecurityTickChanged(ticked); });
    layout->addLayout(tickRow);
    layout->addSpacing(8);

    layout->addWidget(header("Security File", page));
    auto* fileRow = new QHBoxLayout;
    securityFileBox = new QLineEdit(page);
    securityFileBox->setObjectName("securityFileBox");
    connect(securityFileBox, &QLineEdit::textEdited, this,
            [this](const QString& text) { logic_->onSecurityPathEdited(text.toStdString()); });
    securityBrowse = new QPushButton("Browse", page);
    securityBrowse->setObjectName("securityBrowse");
    connect(securityBrowse, &QPushButton::clicked, this, [this] { logic_->BrowseSecurity(); });
    fileRow->addWidget(securityFileBox, 1);
    fileRow->addWidget(securityBrowse);
    layout->addLayout(fileRow);
    layout->addSpacing(12);

    layout->addWidget(header("Tester Serial Number", page));
    serialBox = new QLineEdit(page);
    serialBox->setObjectName("serialBox");
    serialBox->setMaximumWidth(320);
    connect(serialBox, &QLineEdit::textEdited, this,
            [this](const QString& text) { logic_->onSerialEdited(text.toStdString()); });
    layout->addWidget(serialBox);
    layout->addStretch(1);

    auto* outer = new QWidget(this);
    auto* outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(0, 0, 0, 0);
    page->setMaximumWidth(760);
    outerLayout->addWidget(page, 1);
    outerLayout->addStretch(0);
    return outer;
}

}  // namespace ZelvoBrisa
