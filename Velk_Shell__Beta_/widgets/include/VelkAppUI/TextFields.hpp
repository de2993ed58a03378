#pragma once
// Text fields and labels with one behaviour each. Main thread.

#include <QLabel>
#include <QLineEdit>

#include <optional>

namespace velk::app::ui
{

// An editable field as wide as its text while it is edited (never narrower than minWidth); after the
// edit it keeps the last width measured. A read-only field sizes as a plain field.
class AutoGrowingTextField : public QLineEdit
{
  public:
    explicit AutoGrowingTextField(QWidget* parent = nullptr);

    [[nodiscard]] int minWidth() const { return minWidth_; }
    void setMinWidth(int width);
    [[nodiscard]] QSize sizeHint() const override;

  protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    [[nodiscard]] int fittingWidth() const;

    int minWidth_ = 100;
    mutable std::optional<QSize> lastSize_;
    bool isEditing_ = false;
};

// A field whose rightmost 22 points hold no text and show the arrow cursor (room for a button drawn over
// it, as the configuration-path field has).
class ReserveSpaceTextField : public QLineEdit
{
  public:
    explicit ReserveSpaceTextField(QWidget* parent = nullptr);

    [[nodiscard]] static constexpr int rightmostArrowSpaceWidth() { return 22; }
    // The cursor shape over a point of the field.
    [[nodiscard]] Qt::CursorShape cursorShapeAt(QPoint position) const;

  protected:
    void mouseMoveEvent(QMouseEvent* event) override;
};

// A label drawn in the control text colour while enabled and the disabled text colour while not; the
// colour changes only when the enabled state does.
class GrayIfDisabledTextField : public QLabel
{
  public:
    using QLabel::QLabel;

  protected:
    void changeEvent(QEvent* event) override;
};

// A label that clicks pass through to what lies below it.
class MouseHitTransparentTextField : public QLabel
{
  public:
    explicit MouseHitTransparentTextField(QWidget* parent = nullptr);
};

// A window title label: the window title's colour, and clicks pass through (a drag on it moves the
// window like one on the background).
class VkTitleTextField : public QLabel
{
  public:
    explicit VkTitleTextField(QWidget* parent = nullptr);
};

} // namespace velk::app::ui
