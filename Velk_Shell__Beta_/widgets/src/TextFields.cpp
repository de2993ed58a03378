#include <VelkAppUI/TextFields.hpp>

#include <QApplication>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionFrame>

#include <cmath>

namespace velk::app::ui
{
namespace
{

// QLineEdit's own margin on each side of its text, inside the frame's contents.
constexpr int LineEditHorizontalMargin = 2;

} // namespace

AutoGrowingTextField::AutoGrowingTextField(QWidget* parent) : QLineEdit(parent)
{
    connect(this, &QLineEdit::textChanged, this, [this] { updateGeometry(); });
}

void AutoGrowingTextField::setMinWidth(int width)
{
    minWidth_ = width;
    updateGeometry();
}

int AutoGrowingTextField::fittingWidth() const
{
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    const QMargins margins = textMargins();
    const int inset = option.rect.width() - contents.width() + margins.left() + margins.right() +
                      2 * LineEditHorizontalMargin;
    const double used = fontMetrics().horizontalAdvance(text());
    return std::max(static_cast<int>(std::ceil(used)) + inset, minWidth_);
}

QSize AutoGrowingTextField::sizeHint() const
{
    if (isReadOnly())
        return QLineEdit::sizeHint();
    if (!isEditing_ && lastSize_)
        return *lastSize_;
    if (isEditing_)
    {
        lastSize_ = QSize(fittingWidth(), height());
        return *lastSize_;
    }
    return {fittingWidth(), QLineEdit::sizeHint().height()};
}

void AutoGrowingTextField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    if (!isReadOnly())
    {
        isEditing_ = true;
        updateGeometry();
    }
}

void AutoGrowingTextField::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    if (isEditing_)
    {
        // One last measurement while still editing; afterwards that size holds.
        (void)sizeHint();
        isEditing_ = false;
        updateGeometry();
    }
}

ReserveSpaceTextField::ReserveSpaceTextField(QWidget* parent) : QLineEdit(parent)
{
    setTextMargins(0, 0, rightmostArrowSpaceWidth(), 0);
    setMouseTracking(true);
}

Qt::CursorShape ReserveSpaceTextField::cursorShapeAt(QPoint position) const
{
    return position.x() >= width() - rightmostArrowSpaceWidth() ? Qt::ArrowCursor : Qt::IBeamCursor;
}

void ReserveSpaceTextField::mouseMoveEvent(QMouseEvent* event)
{
    setCursor(cursorShapeAt(event->position().toPoint()));
    QLineEdit::mouseMoveEvent(event);
}

void GrayIfDisabledTextField::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
    {
        const QPalette& app = QApplication::palette();
        const QColor color = isEnabled() ? app.color(QPalette::Active, QPalette::WindowText)
                                         : app.color(QPalette::Disabled, QPalette::WindowText);
        QPalette own = palette();
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        {
            own.setColor(group, QPalette::WindowText, color);
            own.setColor(group, QPalette::Text, color);
        }
        setPalette(own);
    }
    QLabel::changeEvent(event);
}

MouseHitTransparentTextField::MouseHitTransparentTextField(QWidget* parent) : QLabel(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

VkTitleTextField::VkTitleTextField(QWidget* parent) : QLabel(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setForegroundRole(QPalette::WindowText);
}

} // namespace velk::app::ui
