#pragma once
// The hosts list's tag pane as a Qt model over TagListModel, which holds every decision. Main thread.

#include <VelkWindowCore/HostRowObject.hpp>
#include <VelkWindowCore/TagListModel.hpp>

#include <QAbstractListModel>
#include <QListView>

#include <functional>
#include <optional>
#include <vector>

namespace velk::window
{

class TagOutlineModel final : public QAbstractListModel, public TagOutlineView
{
  public:
    TagOutlineModel(TagListModel& pane, QObject* parent = nullptr);
    void setView(QListView* view) { view_ = view; }
    [[nodiscard]] TagListModel& pane() { return pane_; }
    int clickedRowValue = -1;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }

    // TagOutlineView
    int clickedRow() const override { return clickedRowValue; }
    std::vector<int> selectedRows() const override;
    void selectRow(int row) override;
    void scrollRowToVisible(int row) override;
    void editRow(int row) override;
    void beginRemoveRow(int row) override { beginRemoveRows({}, row, row); }
    void endRemoveRow() override { endRemoveRows(); }
    void beginInsertRow(int row) override { beginInsertRows({}, row, row); }
    void endInsertRow() override { endInsertRows(); }
    void rowsChanged(const std::vector<int>& rows) override;
    void beginReset() override { beginResetModel(); }
    void endReset() override { endResetModel(); }

    // The last refused rename's error, for the field's message.
    std::optional<NameValidationError> lastValidationError;
    // Told of that error, for the message shown.
    std::function<void(const NameValidationError&)> nameRefused;

  private:
    TagListModel& pane_;
    QListView* view_ = nullptr;
};

} // namespace velk::window
