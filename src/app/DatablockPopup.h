#pragma once
// The "Datablock" dialog: choose a type and a flash file. Modeless, on top,
// one per Add or Change; it reports through FilePathSelected.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>

namespace ZelvoBrisa {

class Datablock_popup final : public QDialog {
    Q_OBJECT
public:
    Datablock_popup(const QString& locationPath, const QStringList& types, QWidget* parent = nullptr);

    // Preselects a type (Change): the drop-down shows it when it is offered.
    void setSelectedType(const QString& type);
    QString SelectedType() const { return selectedType; }
    QString GetSelectedFilePath() const { return selectedFilePath; }
    // Runs the file chooser; the chosen path, or "" on cancel.
    QString ReadHexInfo();

    QComboBox* TypeItems = nullptr;
    QLineEdit* HexPath = nullptr;
    QPushButton* BrowsePath = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* cancelBtn = nullptr;

signals:
    void FilePathSelected(const QString& Type, const QString& filePath);

private:
    void onBrowse();
    void onOk();

    QString selectedFilePath;
    QString selectedType;
};

}  // namespace ZelvoBrisa
