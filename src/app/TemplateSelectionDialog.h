#pragma once
// The new-project dialog "Template Selection": company, template, where to
// save; "Save" makes the project and raises `settings`.
#include <functional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "models/Models.h"
#include "project/TemplateSelection.h"

namespace ZelvoBrisa {

class TemplateSelection final : public QDialog {
    Q_OBJECT
public:
    // The model has been opened (catalogue scanned).
    TemplateSelection(TemplateSelectionModel model, QWidget* parent = nullptr);

    // The new project as read, the path it was saved to, the template's types.
    std::function<void(const RovadavDataModels::CanDeviceSettingsAttributes&, const std::string& savePath,
                       const std::vector<std::string>& types)>
        settings;

    const TemplateSelectionModel& model() const { return model_; }

    QComboBox* companyBox = nullptr;
    QComboBox* templateBox = nullptr;
    QLineEdit* pathBox = nullptr;
    QPushButton* browseButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QLabel* statusText = nullptr;

private:
    void onCompany(int index);
    void onTemplate(int index);
    void onBrowse();
    void onSave();

    TemplateSelectionModel model_;
};

}  // namespace ZelvoBrisa
