// The status strip below the pages.
#include <QHBoxLayout>
#include <QStatusBar>

#include "app/AppTexts.h"
#include "app/ZelvoBrisa.h"

namespace ZelvoBrisa {

void ZelvoBrisa::buildStatusStrip() {
    QStatusBar* strip = statusBar();
    informationLabel = new QLabel(strip);
    informationLabel->setObjectName("informationLabel");
    projectStatus = new QWidget(strip);
    projectStatus->setObjectName("projectStatus");
    auto* projectLayout = new QHBoxLayout(projectStatus);
    projectLayout->setContentsMargins(0, 0, 0, 0);
    projectLayout->setSpacing(4);
    projectStatusIcon = new QLabel(projectStatus);
    projectStatusText = new QLabel(projectStatus);
    projectStatusText->setObjectName("projectStatusText");
    projectLayout->addWidget(projectStatusIcon);
    projectLayout->addWidget(projectStatusText);
    projectStatus->setVisible(false);
    auto* status = new QLabel(texts::kStatusLabel, strip);
    statusProgress = new QProgressBar(strip);
    statusProgress->setObjectName("statusProgress");
    statusProgress->setRange(0, 100);
    statusProgress->setValue(0);
    statusProgress->setTextVisible(false);
    statusProgress->setFixedWidth(140);
    totalLabel = new QLabel(texts::kTotalLabelStart, strip);
    totalLabel->setObjectName("totalLabel");
    currentLabel = new QLabel(texts::kCurrentLabelStart, strip);
    currentLabel->setObjectName("currentLabel");
    baudLabel = new QLabel(texts::kBaudLabelStart, strip);
    baudLabel->setObjectName("baudLabel");

    strip->addWidget(informationLabel);
    strip->addWidget(projectStatus);
    strip->addWidget(status);
    strip->addWidget(statusProgress);
    strip->addWidget(totalLabel);
    strip->addWidget(currentLabel);
    strip->addWidget(baudLabel);
}

}  // namespace ZelvoBrisa
