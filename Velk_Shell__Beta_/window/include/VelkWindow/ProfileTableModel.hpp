#pragma once
// The hosts list's profile table as a Qt model: sections with spanning, unselectable header rows. Thin:
// every decision is in ProfileListModel; row operations replay as beginRemoveRows/beginInsertRows and a
// store batch never resets the model. Main thread.

#include <VelkWindowCore/HostRowObject.hpp>
#include <VelkWindowCore/ProfileListModel.hpp>

#include <QAbstractTableModel>

#include <functional>
#include <vector>

namespace velk::window
{

class ProfilesTableView;

class ProfileTableModel final : public QAbstractTableModel, public ProfileTableView
{
  public:
    ProfileTableModel(ProfileListModel& list, QObject* parent = nullptr);
    void setView(ProfilesTableView* view) { view_ = view; }
    [[nodiscard]] ProfileListModel& list() { return list_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

    // ProfileTableView
    int clickedRow() const override;
    std::vector<int> selectedRows() const override;
    void selectRows(const std::vector<int>& rows) override;
    void scrollRowToVisible(int row) override;
    bool isEditing() const override;
    void beginReset() override { beginResetModel(); }
    void endReset() override;
    void beginRemoveRow(int row) override { beginRemoveRows({}, row, row); }
    void endRemoveRow() override;
    void beginInsertRow(int row) override { beginInsertRows({}, row, row); }
    void endInsertRow() override;
    // Never over the row being edited: the view would put the stored name back into its editor, over
    // what the user typed. The row shows the stored state once its editor closes.
    void rowsChanged(const std::vector<int>& rows) override;

    // Hides the header row of a lone unpinned section and shows every other header row.
    void refreshHeaderRows();
    // Told of a rename the validation refused (the row keeps its name), for the message shown.
    std::function<void(const NameValidationError&)> nameRefused;

  private:
    void scheduleHeaderRefresh();

    ProfileListModel& list_;
    ProfilesTableView* view_ = nullptr;
    bool headerRefreshScheduled_ = false;
};

} // namespace velk::window
