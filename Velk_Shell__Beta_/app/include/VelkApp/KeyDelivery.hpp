#pragma once
// Keys typed into a terminal reach it while Qt reads them from the X server, not in a later pass of the
// event loop. Qt queues every X event for that later pass and, before it, sends the server the requests
// the reading made; a key press always makes one (the window's user time). The server then takes the
// processor before the key reaches the terminal, and the key's write to the program waits for it. Here
// such keys alone are delivered at once, so the write goes first; window-system events Qt had queued
// before a key are delivered before it, so the order of events never changes.
//
// Qt offers the switch only to platform plugins; its two functions are looked up at run time and, where a
// Qt lacks them, keys take the usual way.

#include <QAbstractNativeEventFilter>
#include <QEventLoop>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QCoreApplication;

namespace velk::app
{

class KeyDelivery final : public QAbstractNativeEventFilter
{
  public:
    // Qt's window-system event delivery: at once (true) or from the queue; and the delivery of what is
    // queued.
    struct Toolkit
    {
        void (*setSynchronous)(bool) = nullptr;
        bool (*flushQueued)(QEventLoop::ProcessEventsFlags) = nullptr;
    };
    // This Qt's own functions; none when it lacks either.
    static std::optional<Toolkit> lookUp();

    // `typingTarget`: whether keys now go to a widget that wants them at once (main thread). Made on the
    // main thread, whose event loop ends each read's delivery at once.
    KeyDelivery(Toolkit toolkit, std::function<bool()> typingTarget);
    ~KeyDelivery() override;
    KeyDelivery(const KeyDelivery&) = delete;
    KeyDelivery& operator=(const KeyDelivery&) = delete;

    // Main thread, before Qt handles each X event; never takes an event from Qt.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // Ends delivery at once after the keys Qt is reading now: the event loop's pass reports call it.
    void endBatch();

  private:
    Toolkit toolkit_;
    std::function<bool()> typingTarget_;
    // Holds the connections to the event loop's passes; they go with it.
    QObject receiver_;
    bool atOnce_ = false;
};

// On X (the xcb platform), when this Qt has the functions: a KeyDelivery for keys that go where
// `typingTarget` says, installed on the application until it goes; elsewhere none.
std::unique_ptr<KeyDelivery> installKeyDelivery(QCoreApplication& application,
                                                std::function<bool()> typingTarget);

} // namespace velk::app
