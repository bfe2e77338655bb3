// The Config page: the tabs of the Data, Communication and Security pages.
#include "app/Icons.h"
#include "app/ZelvoBrisa.h"

namespace ZelvoBrisa {

QWidget* ZelvoBrisa::buildConfigPage() {
    configTabs = new QTabWidget(this);
    configTabs->setObjectName("configTabs");
    configTabs->addTab(buildDataPage(), brisaIcon("datablocks"), "Data");
    configTabs->setTabToolTip(0, "Open and upload the hex file");
    configTabs->addTab(buildCommunicationPage(), brisaIcon("communication"), "Communication");
    configTabs->addTab(buildSecurityPage(), brisaIcon("security"), "Security");
    return configTabs;
}

}  // namespace ZelvoBrisa
