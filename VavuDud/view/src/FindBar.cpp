#include <VavuDud/FindBar.hpp>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

namespace vavudud::view
{

FindBar::FindBar(QWidget* parent) : QWidget(parent), field_(new QLineEdit(this)), status_(new QLabel(this))
{
    setObjectName(QStringLiteral("findBar"));
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 3, 6, 3);
    layout->setSpacing(4);
    field_->setObjectName(QStringLiteral("findField"));
    field_->setPlaceholderText(tr("Find"));
    field_->setClearButtonEnabled(true);
    field_->installEventFilter(this);
    layout->addWidget(field_, 1);
    status_->setObjectName(QStringLiteral("findStatus"));
    // The field gives way to the count in a narrow terminal, not the other way round.
    status_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    field_->setMinimumWidth(60);
    layout->addWidget(status_);

    auto* previous = new QToolButton(this);
    previous->setObjectName(QStringLiteral("findPrevious"));
    previous->setArrowType(Qt::LeftArrow);
    previous->setToolTip(tr("Previous"));
    auto* next = new QToolButton(this);
    next->setObjectName(QStringLiteral("findNext"));
    next->setArrowType(Qt::RightArrow);
    next->setToolTip(tr("Next"));
    auto* selectAll = new QPushButton(tr("Select All"), this);
    selectAll->setObjectName(QStringLiteral("findSelectAll"));
    auto* done = new QPushButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("findDone"));
    for (QWidget* button : {static_cast<QWidget*>(previous), static_cast<QWidget*>(next),
                            static_cast<QWidget*>(selectAll), static_cast<QWidget*>(done)})
    {
        button->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(button);
    }

    connect(field_, &QLineEdit::textEdited, this, &FindBar::searchEdited);
    connect(previous, &QToolButton::clicked, this, &FindBar::previousRequested);
    connect(next, &QToolButton::clicked, this, &FindBar::nextRequested);
    connect(selectAll, &QPushButton::clicked, this, &FindBar::selectAllRequested);
    connect(done, &QPushButton::clicked, this, &FindBar::doneRequested);
}

QString FindBar::searchString() const { return field_->text(); }

void FindBar::setSearchString(const QString& text)
{
    const QSignalBlocker blocker(field_);
    field_->setText(text);
}

void FindBar::setMatchCount(std::optional<qsizetype> count)
{
    if (!count)
        status_->clear();
    else if (*count == 0)
        status_->setText(tr("Not found"));
    else if (*count == 1)
        status_->setText(tr("1 match"));
    else
        status_->setText(tr("%1 matches").arg(*count));
}

QString FindBar::statusText() const { return status_->text(); }

void FindBar::focusField()
{
    field_->setFocus(Qt::ShortcutFocusReason);
    field_->selectAll();
}

bool FindBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field_ && event->type() == QEvent::KeyPress)
    {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        {
            if (key->modifiers() & Qt::ShiftModifier)
                Q_EMIT previousRequested();
            else
                Q_EMIT nextRequested();
            return true;
        }
        if (key->key() == Qt::Key_Escape)
        {
            Q_EMIT doneRequested();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vavudud::view
