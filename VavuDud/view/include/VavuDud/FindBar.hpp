#pragma once
// The terminal's find bar: a search field with previous, next, Select All and Done, shown above the
// text by the ScrollView. It only edits and asks; the text view searches and selects. Replace is never
// offered. Main thread.

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;

namespace vavudud::view
{

class FindBar final : public QWidget
{
    Q_OBJECT

  public:
    explicit FindBar(QWidget* parent = nullptr);

    [[nodiscard]] QString searchString() const;
    // Sets the field without telling searchEdited.
    void setSearchString(const QString& text);
    // "1 match", "N matches", "Not found"; none clears it.
    void setMatchCount(std::optional<qsizetype> count);
    [[nodiscard]] QString statusText() const;
    [[nodiscard]] QLineEdit* field() const { return field_; }
    // Focuses the field with its text selected.
    void focusField();

  Q_SIGNALS:
    // Every edit of the field by the user (incremental search).
    void searchEdited(const QString& text);
    // Next: the button or Return; previous: the button or Shift+Return.
    void nextRequested();
    void previousRequested();
    void selectAllRequested();
    // Done or Escape.
    void doneRequested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLineEdit* field_;
    QLabel* status_;
};

} // namespace vavudud::view
