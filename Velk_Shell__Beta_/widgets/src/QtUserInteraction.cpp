#include <VelkAppUI/QtUserInteraction.hpp>

#include <MiscUI/Panels.hpp>

#include <QAbstractButton>
#include <QFileDialog>
#include <QPushButton>
#include <QStringList>

namespace velk::app::ui
{
namespace
{

constexpr int FirstButtonResponse = 1000;

QString qText(const std::string& text) { return QString::fromStdString(text); }

QMessageBox::Icon iconFor(profiles::AlertRequest::Style style)
{
    switch (style)
    {
        case profiles::AlertRequest::Style::warning: return QMessageBox::Warning;
        case profiles::AlertRequest::Style::informational: return QMessageBox::Information;
        case profiles::AlertRequest::Style::critical: return QMessageBox::Critical;
    }
    return QMessageBox::Warning;
}

// "Profiles (*.velkssh)" for the allowed extensions; every file when none are given.
QStringList nameFilters(const std::vector<std::string>& extensions)
{
    if (extensions.empty())
        return {};
    QStringList patterns;
    for (const auto& extension : extensions)
        patterns << QStringLiteral("*.") + qText(extension);
    return {patterns.join(QLatin1Char(' '))};
}

// Our own dialog rather than the desktop's: the same panel everywhere, window-modal like a sheet.
void prepare(QFileDialog& dialog, QWidget* window, bool showsHiddenFiles,
             const std::vector<std::string>& types)
{
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    if (showsHiddenFiles)
        dialog.setFilter(dialog.filter() | QDir::Hidden);
    if (auto filters = nameFilters(types); !filters.isEmpty())
        dialog.setNameFilters(filters);
}

std::filesystem::path toPath(const QString& file) { return std::filesystem::path(file.toStdString()); }

// A folder that does not exist yet (no ~/.ssh on a new account) starts at its nearest existing parent, not
// at the process's working folder.
std::filesystem::path startingFolder(std::filesystem::path folder)
{
    std::error_code error;
    while (folder.has_relative_path() && !std::filesystem::is_directory(folder, error))
        folder = folder.parent_path();
    return folder;
}

} // namespace

profiles::WindowHandle windowHandle(QWidget* window) { return profiles::WindowHandle{window}; }

QWidget* windowWidget(profiles::WindowHandle handle) { return static_cast<QWidget*>(handle.native); }

AlertBox::AlertBox(const profiles::AlertRequest& request, QWidget* parent) : QMessageBox(parent)
{
    setIcon(iconFor(request.style));
    setText(qText(request.messageText));
    setInformativeText(qText(request.informativeText));

    std::vector<std::string> titles = request.buttons;
    if (titles.empty())
        titles.emplace_back("OK");
    for (const auto& title : titles)
        // One role for all, so Qt keeps the request's order and picks no Escape button of its own.
        buttons_.push_back(addButton(qText(title), QMessageBox::ActionRole));

    const auto button = [&](std::optional<std::size_t> index) -> QAbstractButton* {
        return index && *index < buttons_.size() ? buttons_[*index] : nullptr;
    };
    auto* returnButton = qobject_cast<QPushButton*>(button(request.returnButton.value_or(0)));
    setDefaultButton(returnButton);
    if (auto* escape = button(request.escapeButton))
        setEscapeButton(escape);
    else if (buttons_.size() == 1)
        setEscapeButton(buttons_.front());
    if (auto* commandD = button(request.commandDButton))
        misc::ui::useCommandDKeyEquivalent(*commandD);
}

int AlertBox::response() const
{
    QAbstractButton* pressed = clickedButton();
    if (pressed == nullptr)
        pressed = defaultButton();
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i] == pressed)
            return FirstButtonResponse + static_cast<int>(i);
    return FirstButtonResponse;
}

std::optional<std::vector<std::filesystem::path>> QtUserInteraction::runOpenPanel(
    const profiles::OpenPanelRequest& request, profiles::WindowHandle window)
{
    QWidget* parent = windowWidget(window);
    QFileDialog dialog(parent, qText(request.title));
    prepare(dialog, parent, request.showsHiddenFiles, request.allowedFileTypes);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (request.canChooseDirectories && !request.canChooseFiles)
    {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    }
    else
    {
        dialog.setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                           : QFileDialog::ExistingFile);
    }
    if (!request.message.empty())
        dialog.setLabelText(QFileDialog::LookIn, qText(request.message));
    if (!request.prompt.empty())
        dialog.setLabelText(QFileDialog::Accept, qText(request.prompt));
    if (!request.nameFieldLabel.empty())
        dialog.setLabelText(QFileDialog::FileName, qText(request.nameFieldLabel));
    if (!request.directory.empty())
        dialog.setDirectory(QString::fromStdString(startingFolder(request.directory).string()));

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    std::vector<std::filesystem::path> chosen;
    for (const QString& file : dialog.selectedFiles())
        chosen.push_back(toPath(file));
    return chosen;
}

std::optional<std::filesystem::path> QtUserInteraction::runSavePanel(
    const profiles::SavePanelRequest& request, profiles::WindowHandle window)
{
    QWidget* parent = windowWidget(window);
    QFileDialog dialog(parent);
    prepare(dialog, parent, request.showsHiddenFiles, request.allowedFileTypes);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The panel asks before replacing a file, as the save panel does.
    if (!request.allowedFileTypes.empty())
        dialog.setDefaultSuffix(qText(request.allowedFileTypes.front()));
    if (!request.nameFieldLabel.empty())
        dialog.setLabelText(QFileDialog::FileName, qText(request.nameFieldLabel));
    if (!request.nameFieldStringValue.empty())
        dialog.selectFile(qText(request.nameFieldStringValue));

    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return toPath(dialog.selectedFiles().front());
}

int QtUserInteraction::runAlertSheet(const profiles::AlertRequest& request, profiles::WindowHandle window)
{
    QWidget* parent = windowWidget(window);
    AlertBox box(request, parent);
    box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box.exec();
    return box.response();
}

int QtUserInteraction::runAlertModalInFront(const profiles::AlertRequest& request)
{
    AlertBox box(request);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    return box.response();
}

} // namespace velk::app::ui
