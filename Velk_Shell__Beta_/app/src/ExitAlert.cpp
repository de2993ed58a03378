#include <VelkApp/ExitAlert.hpp>

#include <VelkAppCore/Globals.hpp>

#include <QApplication>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QThread>
#include <QWindow>

namespace velk::app
{

namespace
{

// Lets through what the alert needs (its input, painting and timers, the window system's events) and
// holds back the application's own work: timers, queued calls (the main queue's, a script's call) and
// custom events of every other object.
class OnlyTheAlert final : public QObject
{
  public:
    explicit OnlyTheAlert(QWidget& alert) : alert_(alert) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && alert_.isAncestorOf(widget))
            return false;
        if (watched == &alert_ || watched == alert_.windowHandle())
            return false;
        switch (event->type())
        {
            case QEvent::Timer:
            case QEvent::MetaCall:
            case QEvent::SockAct:
            case QEvent::SockClose: return true;
            default: return event->type() >= QEvent::User;
        }
    }

  private:
    QWidget& alert_;
};

} // namespace

void showExitAlert(std::string_view message)
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application || QThread::currentThread() != application->thread())
        return;
    QMessageBox alert(QMessageBox::Critical, QString::fromStdString(appName()),
                      QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())),
                      QMessageBox::Ok);
    alert.setTextFormat(Qt::PlainText);
    OnlyTheAlert filter(alert);
    application->installEventFilter(&filter);
    // The application's own signals (its activation reaches the sync engine) wait too.
    const QSignalBlocker quiet(application);
    alert.exec();
    application->removeEventFilter(&filter);
}

} // namespace velk::app
