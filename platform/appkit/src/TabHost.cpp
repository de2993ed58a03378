#include <AppKit/TabHost.hpp>
#include <AppKit/Window.hpp>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPaintEvent>
#include <QPixmap>
#include <QStackedWidget>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace appkit
{
namespace
{

// A tab's title drawn in two colours: a leading part in the secondary (grey) text colour, the rest in the
// tab's own. The tab keeps the whole title as its text (size hints, accessibility, the overview menu);
// only the drawing splits it.
class TitleTabBar final : public QTabBar
{
  public:
    struct Title
    {
        qsizetype secondaryLength = 0;
        Qt::TextElideMode elideMode = Qt::ElideLeft;
    };

    void setTitleStyle(int index, Title title)
    {
        setTabData(index, QVariant::fromValue(QPoint(static_cast<int>(title.secondaryLength),
                                                     static_cast<int>(title.elideMode))));
        // The base draws such a title invisibly (keeping the icon and the layout); paintEvent draws it.
        setTabTextColor(index, title.secondaryLength > 0 ? QColor(Qt::transparent) : QColor());
        update(tabRect(index));
    }

  protected:
    void paintEvent(QPaintEvent* event) override
    {
        QTabBar::paintEvent(event);
        QStylePainter painter(this);
        for (int index = 0; index < count(); ++index)
        {
            const auto style = tabData(index).toPoint();
            const qsizetype secondary = style.x();
            if (secondary <= 0 || !tabRect(index).intersects(event->rect()))
                continue;
            QStyleOptionTab option;
            initStyleOption(&option, index);
            const QRect textRect = this->style()->subElementRect(QStyle::SE_TabBarTabText, &option, this);
            drawTwoColourText(painter, index, option, textRect, secondary,
                              static_cast<Qt::TextElideMode>(style.y()));
        }
    }

  private:
    void drawTwoColourText(QPainter& painter, int index, const QStyleOptionTab& option, const QRect& rect,
                           qsizetype secondary, Qt::TextElideMode elideMode) const
    {
        const QString text = tabText(index);
        const QString shown = option.fontMetrics.elidedText(text, elideMode, rect.width());
        // The cut removes characters at one end only: what is left of the grey part is shown grey.
        qsizetype greyShown = secondary;
        if (shown != text)
            greyShown = elideMode == Qt::ElideLeft
                            ? std::max<qsizetype>(0, shown.size() - (text.size() - secondary))
                            : std::min(secondary, shown.size());
        const QString grey = shown.left(greyShown);
        const int width = option.fontMetrics.horizontalAdvance(shown);
        QRect line(rect.left() + std::max(0, (rect.width() - width) / 2), rect.top(), width, rect.height());
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, grey);
        line.setLeft(line.left() + option.fontMetrics.horizontalAdvance(grey));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, shown.mid(greyShown));
    }
};

} // namespace

TabHost::TabHost(Window* first)
    : tabBar_(new TitleTabBar), stack_(new QStackedWidget), plusButton_(new QToolButton),
      overviewButton_(new QToolButton)
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    tabBar_->setTabsClosable(true);
    tabBar_->setMovable(true);
    tabBar_->setExpanding(true);
    tabBar_->setDocumentMode(true);
    tabBar_->setElideMode(Qt::ElideLeft);
    plusButton_->setText(QStringLiteral("+"));
    plusButton_->setAutoRaise(true);
    overviewButton_->setText(QStringLiteral("\u25A6"));
    overviewButton_->setAutoRaise(true);
    // The strip is for the mouse: keyboard focus stays in the tab's content.
    for (QWidget* strip : {static_cast<QWidget*>(tabBar_), static_cast<QWidget*>(plusButton_),
                           static_cast<QWidget*>(overviewButton_)})
        strip->setFocusPolicy(Qt::NoFocus);
    strip_ = new QHBoxLayout;
    strip_->setContentsMargins(0, 0, 0, 0);
    strip_->setSpacing(0);
    strip_->addWidget(tabBar_, 1);
    strip_->addWidget(plusButton_);
    strip_->addWidget(overviewButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(strip_);
    layout->addWidget(stack_, 1);

    connect(tabBar_, &QTabBar::currentChanged, this, &TabHost::currentChanged);
    connect(tabBar_, &QTabBar::tabCloseRequested, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(windows_.size()) && windows_[static_cast<size_t>(index)])
            windows_[static_cast<size_t>(index)]->performClose();
    });
    connect(tabBar_, &QTabBar::tabMoved, this, [this](int from, int to) {
        auto moved = windows_[static_cast<size_t>(from)];
        windows_.erase(windows_.begin() + from);
        windows_.insert(windows_.begin() + to, moved);
    });
    connect(plusButton_, &QToolButton::clicked, this, [this] {
        if (auto* selected = selectedWindow(); selected && selected->newWindowForTab)
            selected->newWindowForTab(*selected);
    });
    connect(overviewButton_, &QToolButton::clicked, this, &TabHost::showOverview);
    addTabSwitchingShortcuts();

    resize(first->size());
    insert(first, 0, true);
}

TabHost::~TabHost() = default;

int TabHost::tabStripHeight() const { return strip_->sizeHint().height(); }

void TabHost::rememberFocus()
{
    QWidget* focus = QApplication::focusWidget();
    if (lastSelected_ && focus && lastSelected_->isAncestorOf(focus))
        lastSelected_->lastFocus_ = focus;
}

void TabHost::forgetFocusIn(Window* window)
{
    // The group's own record of where its keyboard was must not point into a window that leaves it: Qt
    // keeps that record when the window is taken out and reads it when the group is deleted, by which time
    // the window may be gone. The window keeps the place for itself.
    QWidget* focus = focusWidget();
    if (!focus || !window->isAncestorOf(focus))
        return;
    window->lastFocus_ = focus;
    focus->clearFocus();
}

void TabHost::insert(Window* window, int index, bool select)
{
    rememberFocus();
    // The keyboard's place in a window that comes in with it (the first tab, when the group forms round
    // it): taking the window into the stack clears Qt's own record of it.
    if (QWidget* focus = QApplication::focusWidget(); focus && window->isAncestorOf(focus))
        window->lastFocus_ = focus;
    index = std::clamp(index, 0, static_cast<int>(windows_.size()));
    window->host_ = this;
    // One re-parenting call: Qt drops a former top-level's native window and backing store only when the
    // widget gets its new parent in the same step that clears its window flag.
    window->setParent(stack_, Qt::Widget);
    stack_->insertWidget(index, window);
    windows_.insert(windows_.begin() + index, window);
    // The tab bar selects its first tab by itself; any other new tab stays unselected unless asked.
    const QSignalBlocker blocker(tabBar_);
    tabBar_->insertTab(index, window->tabTitle_);
    refreshTab(window);
    if (select || windows_.size() == 1)
    {
        tabBar_->setCurrentIndex(index);
        stack_->setCurrentWidget(window);
        lastSelected_ = window;
        setWindowTitle(window->windowTitle());
        setWindowFilePath(window->windowFilePath());
    }
    else if (lastSelected_)
    {
        tabBar_->setCurrentIndex(indexOf(lastSelected_));
        stack_->setCurrentWidget(lastSelected_);
    }
    // A page behind the shown one is laid out all the same (its terminal starts with the grid it will
    // have), but never drawn: shown and hidden again at once, it gets its pending resize events and no
    // paint, and its menu bar and shortcuts stay out of the way.
    if (stack_->currentWidget() != window && isVisible())
    {
        const QPointer<QWidget> focus = QApplication::focusWidget();
        window->show();
        window->hide();
        // A terminal made ready takes the focus: it stays with the shown page.
        if (focus && focus->isVisible() && QApplication::focusWidget() != focus)
            focus->setFocus(Qt::OtherFocusReason);
    }
    if (select && isVisible())
        currentChanged(index);
}

void TabHost::remove(Window* window, bool windowGoing)
{
    const int index = indexOf(window);
    if (index < 0)
        return;
    forgetFocusIn(window);
    // A lone window left keeps the page's size: the content does not change when the tab strip goes.
    const QSize pageSize = stack_->size();
    windows_.erase(windows_.begin() + index);
    {
        const QSignalBlocker blocker(tabBar_);
        tabBar_->removeTab(index);
    }
    stack_->removeWidget(window);
    window->host_ = nullptr;
    if (window == lastSelected_)
        lastSelected_ = nullptr;
    const auto frameRect = geometry();
    const bool visible = isVisible();
    window->setParent(nullptr, Qt::Window);
    if (window->accessory_)
    {
        window->accessory_->setParent(window);
        window->accessory_->hide();
    }
    windows_.erase(std::remove(windows_.begin(), windows_.end(), nullptr), windows_.end());
    if (windows_.size() == 1)
    {
        // One window left: it is a lone window again, with the group's frame.
        Window* last = windows_.front();
        forgetFocusIn(last);
        windows_.clear();
        const QSignalBlocker blocker(tabBar_);
        tabBar_->removeTab(0);
        stack_->removeWidget(last);
        last->host_ = nullptr;
        last->setParent(nullptr, Qt::Window);
        if (last->accessory_)
        {
            last->accessory_->setParent(last);
            last->accessory_->hide();
        }
        if (visible)
        {
            last->resize(pageSize);
            last->move(pos());
        }
        else
            last->setGeometry(frameRect);
        if (visible && !windowGoing)
        {
            last->show();
            last->activateWindow();
            last->focusContent();
        }
        hide();
        deleteLater();
        return;
    }
    if (windows_.empty())
    {
        hide();
        deleteLater();
        return;
    }
    if (windowGoing)
        stack_->setCurrentIndex(tabBar_->currentIndex());
    else
        currentChanged(tabBar_->currentIndex());
}

std::vector<Window*> TabHost::windows() const
{
    std::vector<Window*> list;
    for (const auto& window : windows_)
        if (window)
            list.push_back(window);
    return list;
}

int TabHost::indexOf(const Window* window) const
{
    for (size_t i = 0; i < windows_.size(); ++i)
        if (windows_[i] == window)
            return static_cast<int>(i);
    return -1;
}

Window* TabHost::selectedWindow() const
{
    const int index = tabBar_->currentIndex();
    if (index < 0 || index >= static_cast<int>(windows_.size()))
        return nullptr;
    return windows_[static_cast<size_t>(index)];
}

void TabHost::select(Window* window)
{
    const int index = indexOf(window);
    if (index >= 0)
        tabBar_->setCurrentIndex(index);
}

void TabHost::addTabSwitchingShortcuts()
{
    // "]" and "[" are braces under Shift on many layouts: the chords answer under both names.
    auto add = [this](const QList<QKeySequence>& keys, void (TabHost::*step)()) {
        auto* action = new QAction(this);
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, step);
        addAction(action);
    };
    add({QKeySequence(Qt::CTRL | Qt::Key_PageDown), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_BracketRight),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_BraceRight)},
        &TabHost::selectNextTab);
    add({QKeySequence(Qt::CTRL | Qt::Key_PageUp), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_BracketLeft),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_BraceLeft)},
        &TabHost::selectPreviousTab);
}

void TabHost::selectNextTab()
{
    const int count = tabBar_->count();
    if (count > 1)
        tabBar_->setCurrentIndex((tabBar_->currentIndex() + 1) % count);
}

void TabHost::selectPreviousTab()
{
    const int count = tabBar_->count();
    if (count > 1)
        tabBar_->setCurrentIndex((tabBar_->currentIndex() + count - 1) % count);
}

void TabHost::refreshTab(Window* window)
{
    const int index = indexOf(window);
    if (index < 0)
        return;
    tabBar_->setTabText(index, window->tabTitle_.isEmpty() ? window->windowTitle() : window->tabTitle_);
    static_cast<TitleTabBar*>(tabBar_)->setTitleStyle(
        index,
        {window->tabTitle_.isEmpty() ? 0 : window->tabTitleSecondaryLength_, window->tabTitleElideMode_});
    tabBar_->setTabIcon(index,
                        window->tabIcon_.isNull() ? QIcon() : QIcon(QPixmap::fromImage(window->tabIcon_)));
    tabBar_->setTabToolTip(index, window->tabToolTip_);
    QWidget* accessory = window->accessory_;
    if (tabBar_->tabButton(index, QTabBar::LeftSide) != accessory)
    {
        if (accessory)
            accessory->show();
        tabBar_->setTabButton(index, QTabBar::LeftSide, accessory);
    }
    if (window == selectedWindow())
    {
        setWindowTitle(window->windowTitle());
        setWindowFilePath(window->windowFilePath());
    }
}

void TabHost::closeEvent(QCloseEvent* event)
{
    // The frame's close button closes the tabs one by one; a tab that refuses keeps the group open.
    event->ignore();
    for (auto* window : windows())
        if (!window->performClose())
            return;
}

void TabHost::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange)
        for (auto* window : windows())
        {
            window->applyPendingFocus();
            window->keyStateMayHaveChanged();
        }
}

void TabHost::currentChanged(int index)
{
    if (index < 0 || index >= static_cast<int>(windows_.size()))
        return;
    rememberFocus();
    Window* window = windows_[static_cast<size_t>(index)];
    stack_->setCurrentWidget(window);
    lastSelected_ = window;
    setWindowTitle(window->windowTitle());
    setWindowFilePath(window->windowFilePath());
    window->focusContent();
    for (auto* each : windows())
        each->keyStateMayHaveChanged();
}

void TabHost::showOverview()
{
    QMenu overview(this);
    for (auto* window : windows())
    {
        auto* action =
            overview.addAction(window->tabTitle_.isEmpty() ? window->windowTitle() : window->tabTitle_);
        connect(action, &QAction::triggered, window, [window] { window->makeKeyAndOrderFront(); });
    }
    overview.exec(overviewButton_->mapToGlobal(QPoint(0, overviewButton_->height())));
}

} // namespace appkit
