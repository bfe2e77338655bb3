#pragma once
// File choosers of the window and its dialogs. Tests replace them; the
// default ones are Qt's file dialogs.
#include <functional>
#include <optional>
#include <string>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "project/RecentProjects.h"

namespace ZelvoBrisa {

struct OpenFileRequest {
    std::string title;
    std::string filter;  // "Label|pattern|Label|pattern"
    std::string initialFileName;
};

struct FileDialogs {
    std::function<std::optional<std::string>(QWidget*, const OpenFileRequest&)> open;
    std::function<std::optional<std::string>(QWidget*, const SaveFileRequest&)> save;
};

// The choosers in use (Qt's unless replaced).
FileDialogs& fileDialogs();

// "Label|pattern|Label|pattern" -> Qt name filters. Qt lists the files the
// label's parentheses name (";" there becomes a blank); a label without
// parentheses gets the patterns added.
QStringList toQtFilters(const std::string& filter);

}  // namespace ZelvoBrisa
