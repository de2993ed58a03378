#pragma once
// The hosts list's profile table view. Main thread.

#include <VelkWindowCore/SectionedTable.hpp>

#include <QPointer>
#include <QTableView>

#include <functional>
#include <vector>

namespace velk::window
{

// The profile table: Return opens the selected profile, header rows span the table and cannot be
// selected, rows drag out as profiles and our own drags are not dropped back. A desktop has no swipes:
// the row under the pointer shows its per-edge actions as buttons at its end.
class ProfilesTableView final : public QTableView
{
    Q_OBJECT
  public:
    explicit ProfilesTableView(QWidget* parent = nullptr);
    // -1 unless a context menu is open for a row.
    int clickedRow = -1;
    bool isDragging = false;
    void updateSpans();

    // The actions a row offers on an edge (none for headers and while editing); asked anew for every
    // row the pointer enters.
    std::function<std::vector<RowAction>(int row, RowEdge edge)> rowActions;
    // Whether a row shows a connect button (a profile row); its click opens that row's profile whatever
    // is selected and wherever the focus is.
    std::function<bool(int row)> rowConnectable;
    // The row whose buttons show, -1 for none; the buttons, for tests.
    [[nodiscard]] int hoveredRow() const { return hoveredRow_; }
    [[nodiscard]] QWidget* rowButtons() const { return rowButtons_; }
    // Shows the buttons of a row (-1 hides them), as the pointer entering it does.
    void showRowButtons(int row);
    // A reset hides the buttons too: the row they stand for may hold another profile now.
    void reset() override;
    // The row whose in-place editor is open; -1 when none.
    [[nodiscard]] int editingRow() const;
    using QTableView::edit;
    // A rename cut short: its row went while the name was being typed (deleted on another installation).
    // The editor closes with a beep, the keyboard stays on the table and no other row is chosen in its
    // place; the rest of the name the user goes on typing is dropped, so it neither starts a search nor
    // selects a row, until a key that types no text, a click or the focus leaving the table. Return or
    // Escape, which would have ended the rename, end it and do nothing else.
    [[nodiscard]] bool renameCutShort() const { return renameCutShort_; }
    // True when the key is dropped as part of that name (or ends it); any other key ends the state.
    bool dropsRestOfCutShortName(const QKeyEvent& event);

  Q_SIGNALS:
    void returnPressed();
    // `action` is a RowAction.
    void rowActionTriggered(int row, int action);
    void rowConnectRequested(int row);

  protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    // Rows that come or go move the others: buttons shown for a row index would act on another profile.
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void placeRowButtons();
    void cutRenameShort();

    int hoveredRow_ = -1;
    QPointer<QWidget> rowButtons_;
    // Follows its row through insertions and removals.
    QPersistentModelIndex editing_;
    bool renameCutShort_ = false;
};

} // namespace velk::window
