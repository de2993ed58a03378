#include <VavuDud/Cathode.hpp>
#include <VavuDud/View.hpp>

#include <VavuDudEngine/Terminal.hpp>

#include <MiscUI/FontMetrics.hpp>

#include <Dispatch/Dispatch.hpp>

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QObject>

namespace vavudud::view
{

namespace
{

// Lives on the GUI thread; each posted event drains the main queue once. drainMain() never runs main
// work inside main work, so a nested event loop started from a Qt slot is safe.
class MainQueueDriver final : public QObject
{
  public:
    static QEvent::Type drainEvent()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    bool event(QEvent* event) override
    {
        if (event->type() != drainEvent())
            return QObject::event(event);
        dispatch::drainMain();
        return true;
    }
};

} // namespace

void install()
{
    dispatch::Queue::main().assertCurrent();
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    setFontMetrics(std::make_shared<misc::ui::QtFontMetrics>());
    Terminal::setCathodeFactory(
        [](const CathodeConfiguration& configuration) { return std::make_unique<Cathode>(configuration); });
    // Called on the main queue only.
    Terminal::setPasteboardWriter([](const std::string& text) {
        if (auto* clipboard = QGuiApplication::clipboard())
            clipboard->setText(QString::fromStdString(text));
    });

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
