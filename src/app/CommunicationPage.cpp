// The Communication page: the DoIP group, the bit rate and the CAN identifiers.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/AppTexts.h"
#include "app/WindowParts.h"
#include "app/ZelvoBrisa.h"

namespace ZelvoBrisa {

QWidget* ZelvoBrisa::buildCommunicationPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 12, 16, 12);
    QHBoxLayout* titleRow = nullptr;
    pageHeading("Communication", "communication", page, titleRow);
    layout->addLayout(titleRow);
    layout->addSpacing(8);

    layout->addWidget(buildDoipGroup(page));

    auto* baudRow = new QHBoxLayout;
    auto* baudText = new QLabel("Select Baudrate", page);
    baudRow->addWidget(baudText);
    BAUDRATE = new QComboBox(page);
    BAUDRATE->setObjectName("BAUDRATE");
    BAUDRATE->setEditable(false);
    for (const char* choice : texts::kBaudRates) BAUDRATE->addItem(choice);
    BAUDRATE->setCurrentIndex(-1);
    BAUDRATE->setMinimumWidth(160);
    connect(BAUDRATE, &QComboBox::activated, this, [this](int index) { logic_->onBaudRateChosen(index); });
    baudRow->addSpacing(12);
    baudRow->addWidget(BAUDRATE);
    baudRow->addStretch(1);
    layout->addLayout(baudRow);
    layout->addSpacing(12);

    canFields_ = {baudText, BAUDRATE};

    QLabel* deviceHeader = header("CAN Device settings", page);
    deviceHeader->setEnabled(false);
    layout->addWidget(deviceHeader);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    const std::pair<const char*, IdBox> rows[] = {
        {"Physcial CAN ID", IdBox::Physical}, {"Functional CAN ID", IdBox::Functional}, {"Response CAN ID", IdBox::Response}};
    int r = 0;
    for (const auto& [text, box] : rows) {
        auto* edit = new QLineEdit(page);
        edit->setMinimumWidth(160);
        edit->setMaximumWidth(220);
        const IdBox which = box;
        connect(edit, &QLineEdit::textEdited, this,
                [this, which, edit](const QString& typed) { identifierEdited(which, edit, typed); });
        if (box == IdBox::Physical) PhysicalCANID = edit;
        if (box == IdBox::Functional) FunctionalCANID = edit;
        if (box == IdBox::Response) ResponseCANID = edit;
        edit->setObjectName(box == IdBox::Physical ? "PhysicalCANID"
                            : box == IdBox::Functional ? "FunctionalCANID"
                                                       : "ResponseCANID");
        auto* label = new QLabel(text, page);
        auto* prefix = new QLabel("= 0x", page);
        grid->addWidget(label, r, 0);
        grid->addWidget(prefix, r, 1);
        grid->addWidget(edit, r, 2);
        canFields_.insert(canFields_.end(), {label, prefix, edit});
        ++r;
    }
    grid->setColumnStretch(3, 1);
    canGrid_ = grid;
    layout->addLayout(grid);
    layout->addStretch(1);

    // One label column for both groups, so that their boxes line up.
    for (QGridLayout* g : {canGrid_, doipGrid_})
        for (int i = 0; i < g->rowCount(); ++i)
            if (QLayoutItem* item = g->itemAtPosition(i, 0))
                labelWidth_ = std::max(labelWidth_, item->sizeHint().width());
    doipGrid_->setColumnMinimumWidth(0, labelWidth_);
    return page;
}

QWidget* ZelvoBrisa::buildDoipGroup(QWidget* page) {
    doipGroup = new QWidget(page);
    doipGroup->setObjectName("doipGroup");
    auto* layout = new QVBoxLayout(doipGroup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header(texts::kDoipHeader, doipGroup));
    layout->addSpacing(6);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    // Hex boxes as wide as the CAN identifier boxes; names and paths wider.
    auto textBox = [&](const char* name, DoipField field, const char* placeholder) {
        const bool hex = isHexDoipField(field);
        auto* edit = new QLineEdit(doipGroup);
        edit->setObjectName(name);
        edit->setPlaceholderText(placeholder);
        edit->setMinimumWidth(hex ? 160 : 320);
        edit->setMaximumWidth(hex ? 220 : 320);
        connect(edit, &QLineEdit::textEdited, this, [this, field, edit, hex](const QString& typed) {
            // The cursor stays behind the same kept character, as in the CAN identifier boxes.
            const QString before = typed.left(edit->cursorPosition());
            const int cursor = hex ? static_cast<int>(FilterHexInput(before.toStdString()).size())
                                   : static_cast<int>(before.size());
            logic_->onDoipTextEdited(field, typed.toStdString());
            if (edit->text() != typed) edit->setCursorPosition(cursor);
        });
        return edit;
    };
    int r = 0;
    auto row = [&](QWidget* label, QLineEdit* edit, DoipField field) {
        grid->addWidget(label, r, 0);
        if (isHexDoipField(field)) grid->addWidget(new QLabel("= 0x", doipGroup), r, 1);
        grid->addWidget(edit, r, 2, Qt::AlignLeft);
        ++r;
    };
    doipAddress = textBox("doipAddress", DoipField::Address, "IP or host name, optional :port");
    row(new QLabel("Address", doipGroup), doipAddress, DoipField::Address);
    doipDiscover = new QCheckBox("Discover on interface", doipGroup);
    doipDiscover->setObjectName("doipDiscover");
    doipInterface = textBox("doipInterface", DoipField::DiscoverInterface, "default broadcast");
    connect(doipDiscover, &QCheckBox::clicked, this, [this](bool ticked) {
        doipInterface->setEnabled(ticked);
        logic_->onDoipDiscoverTicked(ticked);
    });
    row(doipDiscover, doipInterface, DoipField::DiscoverInterface);
    doipTester = textBox("doipTester", DoipField::TesterAddress, texts::kDoipDefaultTester);
    row(new QLabel("Tester address", doipGroup), doipTester, DoipField::TesterAddress);
    doipEcu = textBox("doipEcu", DoipField::EcuAddress, texts::kDoipEcuFromActivation);
    row(new QLabel("ECU address", doipGroup), doipEcu, DoipField::EcuAddress);
    doipFunctional = textBox("doipFunctional", DoipField::FunctionalAddress, texts::kDoipDefaultFunctional);
    row(new QLabel("Functional address", doipGroup), doipFunctional, DoipField::FunctionalAddress);
    doipActivation = textBox("doipActivation", DoipField::ActivationType, texts::kDoipDefaultActivation);
    row(new QLabel("Activation type", doipGroup), doipActivation, DoipField::ActivationType);
    doipTls = new QCheckBox("TLS, CA file", doipGroup);
    doipTls->setObjectName("doipTls");
    doipCaFile = textBox("doipCaFile", DoipField::CaFile, "PEM file, relative to the project");
    connect(doipTls, &QCheckBox::clicked, this, [this](bool ticked) {
        doipCaFile->setEnabled(ticked);
        logic_->onDoipTlsTicked(ticked);
    });
    row(doipTls, doipCaFile, DoipField::CaFile);
    grid->setColumnStretch(3, 1);
    doipGrid_ = grid;
    layout->addLayout(grid);

    layout->addSpacing(14);
    doipCanNote = new QLabel(texts::kDoipCanNote, doipGroup);
    doipCanNote->setObjectName("doipCanNote");
    doipCanNote->setWordWrap(true);
    doipCanNote->setStyleSheet("QLabel#doipCanNote { color: #5a6570; font-style: italic; }");
    layout->addWidget(doipCanNote);
    layout->addSpacing(12);
    doipGroup->setVisible(false);
    return doipGroup;
}

void ZelvoBrisa::identifierEdited(IdBox box, QLineEdit* edit, const QString& text) {
    // The cursor stays behind the same kept character.
    const int cursor = static_cast<int>(FilterHexInput(text.left(edit->cursorPosition()).toStdString()).size());
    logic_->onIdentifierEdited(box, text.toStdString());
    if (edit->text() != text) edit->setCursorPosition(cursor);
}

}  // namespace ZelvoBrisa
