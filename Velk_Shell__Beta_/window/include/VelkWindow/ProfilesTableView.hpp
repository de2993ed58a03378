#pragma once
// The hosts list's profile table view. Main thread.

#include <QTableView>

namespace velk::window
{

// The profile table: Return opens the selected profile, header rows span the table and cannot be
// selected, rows drag out as profiles and our own drags are not dropped back.
class ProfilesTableView final : public QTableView
{
    Q_OBJECT
  public:
    explicit ProfilesTableView(QWidget* parent = nullptr);
    // -1 unless a context menu is open for a row.
    int clickedRow = -1;
    bool isDragging = false;
    void updateSpans();

  Q_SIGNALS:
    void returnPressed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
};

} // namespace velk::window
