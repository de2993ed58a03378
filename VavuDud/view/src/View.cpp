#include <VavuDud/Cathode.hpp>
#include <VavuDud/View.hpp>

#include "EchoWait.hpp"
#include "Installed.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <MiscUI/FontMetrics.hpp>

#include <Dispatch/Dispatch.hpp>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <glib.h>

#include <chrono>
#include <string>
#include <utility>

namespace vavudud::view
{

namespace
{

// Main thread.
EchoWait& echoWait()
{
    static EchoWait wait;
    return wait;
}

// Lives on the GUI thread; each posted event drains the main queue for at most one budget. The main
// queue never drains nested, so a nested event loop started from a Qt slot is safe.
class MainQueueDriver final : public QObject
{
  public:
    // Many busy terminals keep the queue full (each commit frees a scan slot for the next chunk): work
    // left after a budget waits behind the input, timers and paints that came meanwhile, so a key
    // typed into one tab is never held for longer than about a budget by the others' output. The
    // terminals' commits take turns in the queue's order, a fair share each.
    static constexpr std::chrono::milliseconds Budget{8};
    // The output of terminals nobody sees (dispatch::asyncMainDeferred) runs in shorter passes: a key
    // and the paint of its echo in the tab shown wait for at most about this much of it.
    static constexpr std::chrono::milliseconds DeferredBudget{2};
    // After such a pass the main thread leaves that output alone for this long and sleeps when nothing
    // else waits: a main thread that is always busy with hidden tabs' commits competes for a core with
    // every engine and program on the machine, and a key waits for the scheduler, not for the queue.
    // The hidden tabs' producers wait for their scan slots meanwhile, so their engines rest as well;
    // nothing is dropped, and a tab shown again commits everything at once.
    static constexpr std::chrono::milliseconds DeferredRest{8};
    // While the user types (a key within TypingSpell) the rest is longer: with a dozen hidden tabs
    // streaming on a loaded machine, an 8 ms rest still keeps the main thread and the hidden engines busy
    // enough that the scheduler holds a key's echo for tens of milliseconds; 64 ms brings that under a
    // few. Hidden output then goes slower, only while keys are typed.
    static constexpr std::chrono::milliseconds TypingRest{64};
    static constexpr std::chrono::seconds TypingSpell{1};

    static std::chrono::steady_clock::time_point& lastKey()
    {
        static auto typed = std::chrono::steady_clock::time_point::min();
        return typed;
    }

    MainQueueDriver()
    {
        rest_.setSingleShot(true);
        rest_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&rest_, &QTimer::timeout, this, [this] { drain(); });
    }

    static QEvent::Type drainEvent()
    {
        static const auto Registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return Registered;
    }

    bool event(QEvent* event) override
    {
        if (event->type() != drainEvent())
            return QObject::event(event);
        drain();
        return true;
    }

  private:
    void drain()
    {
        echoWait().arrived();
        const bool typing = std::chrono::steady_clock::now() < lastKey() + TypingSpell;
        if (!dispatch::drainMainFor(Budget, DeferredBudget, typing ? TypingRest : DeferredRest))
            return;
        const auto due = dispatch::mainQueueDue();
        if (!due)
            return;
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        // Events posted from here run after those already waiting (Qt never sends an event posted
        // while it sends posted events in the same pass).
        if (wait.count() <= 0)
            QCoreApplication::postEvent(this, new QEvent(drainEvent()));
        else if (!rest_.isActive())
            rest_.start(wait);
    }

    QTimer rest_;
};

// The poll of Qt's event loop before ours took it.
GPollFunc& sleepingPoll()
{
    static GPollFunc poll = nullptr;
    return poll;
}

gint pollAwaitingEcho(GPollFD* descriptors, guint count, gint timeout)
{
    const GPollFunc poll = sleepingPoll();
    // The main thread iterates the default context; another thread may only in passing.
    if (!dispatch::isMainThread())
        return poll(descriptors, count, timeout);
    return echoWait().poll(timeout, [&](int ms) { return poll(descriptors, count, ms); });
}

// Qt's event loop polls through glib's default context where it runs on glib (its default here): the
// echo's wait goes into that poll, so whatever Qt watches ends it.
void installEchoWait()
{
    auto* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib"))
        return;
    GMainContext* context = g_main_context_default();
    sleepingPoll() = g_main_context_get_poll_func(context);
    g_main_context_set_poll_func(context, &pollAwaitingEcho);
}

QString& installedUndoTypingTitle()
{
    static QString title;
    return title;
}

} // namespace

const QString& undoTypingTitle() { return installedUndoTypingTitle(); }

void noteKeyTyped() { MainQueueDriver::lastKey() = std::chrono::steady_clock::now(); }

void expectEcho() { echoWait().expect(); }

void install(const std::string& undoTyping)
{
    dispatch::Queue::main().assertCurrent();
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    installedUndoTypingTitle() = QString::fromStdString(undoTyping);
    setFontMetrics(std::make_shared<misc::ui::QtFontMetrics>());
    Terminal::setCathodeFactory(
        [](const CathodeConfiguration& configuration) { return std::make_unique<Cathode>(configuration); });
    // Called on the main queue only.
    Terminal::setPasteboardWriter([](const std::string& text) {
        if (auto* clipboard = QGuiApplication::clipboard())
            clipboard->setText(QString::fromStdString(text));
    });

    installEchoWait();
    auto* driver = new MainQueueDriver;
    driver->moveToThread(QCoreApplication::instance()->thread());
    driver->setParent(QCoreApplication::instance());
    QPointer<MainQueueDriver> target(driver);
    // Any thread: postEvent is thread-safe.
    dispatch::setMainDriver([target] {
        if (QCoreApplication::instance())
            QCoreApplication::postEvent(target.data(), new QEvent(MainQueueDriver::drainEvent()));
    });
}

} // namespace vavudud::view
