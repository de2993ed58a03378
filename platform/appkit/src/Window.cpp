#include <AppKit/ScreenFit.hpp>
#include <AppKit/TabHost.hpp>
#include <AppKit/Window.hpp>

#include <Foundation/UserDefaults.hpp>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>

#include <algorithm>
#include <sstream>

namespace appkit
{

namespace
{
std::string frameKey(const QString& name) { return "NSWindow Frame " + name.toStdString(); }
} // namespace

Window::Window(QWidget* parent) : QMainWindow(parent)
{
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(300);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { saveFrame(); });
    // A quit soon after a move or a resize still keeps the frame.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        if (saveTimer_.isActive())
        {
            saveTimer_.stop();
            saveFrame();
        }
    });
}

Window::~Window()
{
    if (host_)
        host_->remove(this, true);
}

void Window::addTabbedWindow(Window* window, WindowOrdering ordering, bool select)
{
    if (!window || window == this)
        return;
    if (window->host_)
        window->host_->remove(window);
    if (!host_)
    {
        // The group takes the window's place: the same frame position (pos() of a top level is its frame's
        // corner, setGeometry places the client area), grown by its tab bar so the content keeps its size.
        const QPoint position = pos();
        const QSize size = this->size();
        const bool wasVisible = isVisible();
        const bool wasActive = isActiveWindow();
        auto* host = new TabHost(this);
        if (wasVisible)
        {
            host->resize(size + QSize(0, host->tabStripHeight()));
            host->move(position);
            host->show();
            // Taller by the tab bar, it may pass the screen's bottom: moved up, or made smaller where
            // that is not enough (the page then has fewer rows).
            fitToScreenOnceFramed(*host);
        }
        // The frame that had the keyboard is gone: its successor takes it, and the content its focus.
        if (wasActive)
        {
            host->activateWindow();
            focusContent();
        }
    }
    const int here = host_->indexOf(this);
    host_->insert(window, ordering == WindowOrdering::above ? here + 1 : here, select);
}

std::vector<Window*> Window::tabbedWindows() const
{
    return host_ ? host_->windows() : std::vector<Window*>{};
}

QWidget* Window::frame() const
{
    if (host_)
        return host_;
    return const_cast<Window*>(this);
}

void Window::makeKeyAndOrderFront()
{
    if (host_)
        host_->select(this);
    auto* top = frame();
    top->show();
    top->raise();
    top->activateWindow();
    keyStateMayHaveChanged();
}

void Window::focusContent()
{
    QWidget* target = lastFocus_ ? lastFocus_.data() : focusWidget();
    auto takesFocus = [this](QWidget* widget) {
        return widget && widget != this && isAncestorOf(widget) && widget->isVisibleTo(this) &&
               widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
    };
    if (!takesFocus(target))
    {
        target = nullptr;
        for (QWidget* next = nextInFocusChain(); next && next != this; next = next->nextInFocusChain())
        {
            if (takesFocus(next))
            {
                target = next;
                break;
            }
        }
    }
    if (!target)
        return;
    // Only an active frame is given the focus now; an inactive one gets it when it becomes active (giving
    // it to a widget of an inactive frame would leave stale focus chains behind in Qt).
    if (frame()->isActiveWindow())
    {
        pendingFocus_ = nullptr;
        target->setFocus(Qt::OtherFocusReason);
    }
    else
        pendingFocus_ = target;
}

void Window::applyPendingFocus()
{
    if (!pendingFocus_ || !frame()->isActiveWindow() || (host_ && host_->selectedWindow() != this))
        return;
    QPointer<QWidget> target = pendingFocus_;
    pendingFocus_ = nullptr;
    if (isAncestorOf(target))
        target->setFocus(Qt::OtherFocusReason);
}

QRect Window::contentRectInWindow()
{
    // Laid out as a resize lays it out: Qt gives the menu bar its room above the layout's rectangle, and
    // counts it once it will be shown (a window not shown yet is sized with it).
    if (QLayout* frameLayout = layout())
    {
        int menuHeight = 0;
        auto* bar = qobject_cast<QMenuBar*>(menuWidget());
        if (bar && bar->isVisibleTo(this) && !bar->isNativeMenuBar())
        {
            menuHeight = bar->heightForWidth(width());
            if (menuHeight < 0)
                menuHeight = bar->sizeHint().height();
            menuHeight = std::max(menuHeight, bar->minimumHeight());
        }
        frameLayout->setGeometry(rect().adjusted(0, menuHeight, 0, 0));
    }
    QWidget* content = centralWidget();
    return content ? content->geometry() : rect();
}

bool Window::isKeyWindow() const
{
    if (closing_)
        return false;
    if (host_)
        return host_->isActiveWindow() && host_->selectedWindow() == this;
    return isActiveWindow();
}

void Window::orderBelow(Window* other)
{
    auto* top = frame();
    top->show();
    if (other && other->frame() != top)
    {
        // Qt has no "order below": raising the other frame again keeps it in front.
        other->frame()->raise();
        other->frame()->activateWindow();
    }
}

void Window::setTabTitle(const QString& title, const QImage& icon, qsizetype secondaryLength,
                         Qt::TextElideMode elideMode)
{
    tabTitle_ = title;
    tabTitleSecondaryLength_ = std::clamp<qsizetype>(secondaryLength, 0, title.size());
    tabTitleElideMode_ = elideMode;
    tabIcon_ = icon;
    if (host_)
        host_->refreshTab(this);
}

void Window::setTabToolTip(const QString& toolTip)
{
    tabToolTip_ = toolTip;
    if (host_)
        host_->refreshTab(this);
}

void Window::setTabAccessory(QWidget* accessory)
{
    if (accessory_ == accessory)
        return;
    if (accessory_)
        accessory_->deleteLater();
    accessory_ = accessory;
    if (accessory_ && !host_)
    {
        accessory_->setParent(this);
        accessory_->hide();
    }
    if (host_)
        host_->refreshTab(this);
}

void Window::setTitle(const QString& title)
{
    setWindowTitle(title);
    if (host_)
        host_->refreshTab(this);
}

void Window::setRepresentedPath(const QString& path)
{
    setWindowFilePath(path);
    if (host_ && host_->selectedWindow() == this)
        host_->setWindowFilePath(path);
}

bool Window::setFrameAutosaveName(const QString& name)
{
    autosaveName_ = name;
    if (name.isEmpty())
        return false;
    const auto saved = foundation::UserDefaults::standard().stringForKey(frameKey(name), "");
    std::istringstream in(saved);
    int x = 0, y = 0, width = 0, height = 0;
    if (in >> x >> y >> width >> height && width > 0 && height > 0)
    {
        resize(width, height);
        move(x, y);
        return true;
    }
    return false;
}

bool Window::performClose()
{
    if (closing_)
        return true;
    if (delegate_ && !delegate_->windowShouldClose(*this))
        return false;
    closeWindow();
    return true;
}

void Window::closeWindow()
{
    if (closing_)
        return;
    closing_ = true;
    finishClose();
}

void Window::finishClose()
{
    saveFrame();
    if (delegate_)
        delegate_->windowWillClose(*this);
    if (host_)
        host_->remove(this);
    hide();
    deleteLater();
}

void Window::closeEvent(QCloseEvent* event)
{
    // Only a lone window gets the frame's close event; a host asks its selected tab instead.
    event->ignore();
    if (closing_)
        return;
    if (delegate_ && !delegate_->windowShouldClose(*this))
        return;
    closing_ = true;
    finishClose();
}

void Window::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange)
    {
        applyPendingFocus();
        keyStateMayHaveChanged();
    }
}

// A drag or a live resize sends many events: the frame is written once it has settled.
void Window::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    if (!autosaveName_.isEmpty())
        saveTimer_.start();
}

void Window::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (!autosaveName_.isEmpty())
        saveTimer_.start();
}

// The frame's corner (what move() takes back) and the window's own size: in a tab group, the group's corner
// and the shown page's size, so a window opened from it later holds the same content.
void Window::saveFrame()
{
    if (autosaveName_.isEmpty() || !isVisible() || (host_ && host_->selectedWindow() != this))
        return;
    const QPoint corner = frame()->pos();
    const QSize size = this->size();
    std::ostringstream out;
    out << corner.x() << ' ' << corner.y() << ' ' << size.width() << ' ' << size.height();
    auto& defaults = foundation::UserDefaults::standard();
    if (defaults.stringForKey(frameKey(autosaveName_), "") != out.str())
        defaults.setString(frameKey(autosaveName_), out.str());
}

void Window::keyStateMayHaveChanged()
{
    const bool key = isKeyWindow();
    if (key == wasKey_)
        return;
    wasKey_ = key;
    if (!delegate_)
        return;
    if (key)
        delegate_->windowDidBecomeKey(*this);
    else
        delegate_->windowDidResignKey(*this);
}

} // namespace appkit
