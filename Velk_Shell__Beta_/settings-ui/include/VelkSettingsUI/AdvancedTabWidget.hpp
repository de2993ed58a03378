#pragma once
// The profile editor's Advanced tab: the options outline and its quick help. Main thread.

#include <VelkSettingsCore/AdvancedEditing.hpp>

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QModelIndex;
class QTextBrowser;
class QTextDocument;
class QTreeView;

namespace velk::settings::ui
{

class OptionsItemModel;

class AdvancedTabWidget : public QWidget
{
  public:
    AdvancedTabWidget(AdvancedEditing& editing, QWidget* parent = nullptr);
    ~AdvancedTabWidget() override;
    // The profile's values again, groups open, the default help.
    void reload();
    // Replaces the help pane's text with the default help for the appearance.
    void resetQuickHelp(bool darkAppearance);
    // The Markdown shown in the help pane.
    [[nodiscard]] const std::string& helpMarkdown() const { return helpMarkdown_; }
    // Removes the options of the rows a command applies to (the clicked row alone when it is not selected).
    void deleteOptions(std::optional<int> clickedRow);

    QTreeView* outlineView = nullptr;
    QTextBrowser* helpTextView = nullptr;
    [[nodiscard]] OptionsItemModel* itemModel() const { return model_; }

  protected:
    void changeEvent(QEvent* event) override;
    // The option names get their width once the outline has one (a hidden outline measures nothing).
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showHelp(const std::string& markdown);
    void selectionChanged();
    void doubleClicked(const QModelIndex& index);
    void openChoiceEditors();
    // The option column as wide as its longest name.
    void fitOptionNames();

    AdvancedEditing& editing_;
    OptionsItemModel* model_ = nullptr;
    std::unique_ptr<QTextDocument> helpDocument_;
    std::string helpMarkdown_;
    bool fitPending_ = false;
};

} // namespace velk::settings::ui
