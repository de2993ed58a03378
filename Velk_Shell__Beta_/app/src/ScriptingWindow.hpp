#pragma once
// One main window as a bus object ("io.velkssh.shell_beta.Window"); its calls are checked as the
// application object's are. Main thread.

#include <QDBusMessage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace appkit
{
class Window;
}

namespace vavudud
{
class Terminal;
}

namespace velk::app
{

class ScriptingAdaptor;

class ScriptingWindow final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.velkssh.shell_beta.Window")

  public:
    ScriptingWindow(ScriptingAdaptor& owner, appkit::Window& window, QString path);
    [[nodiscard]] const QString& path() const { return path_; }
    [[nodiscard]] appkit::Window* window() const { return window_; }

  public Q_SLOTS:
    // NOLINTBEGIN(readability-identifier-naming): exported by these names, which scripts call.
    // Whether it is the application's main window (the front main window).
    bool Frontmost(const QDBusMessage& message);
    // True brings it to the front, false sends it to the back.
    void SetFrontmost(bool front, const QDBusMessage& message);
    // The terminal's grid; 0 when the window shows no terminal.
    qlonglong Rows(const QDBusMessage& message);
    qlonglong Columns(const QDBusMessage& message);
    // The plain text of the scrollback and the screen; empty when the window shows no terminal.
    QString Contents(const QDBusMessage& message);
    QString History(const QDBusMessage& message);
    // NOLINTEND(readability-identifier-naming)

  private:
    std::shared_ptr<vavudud::Terminal> checkedTerminal(const QDBusMessage& message);

    ScriptingAdaptor& owner_;
    QPointer<appkit::Window> window_;
    QString path_;
};

} // namespace velk::app
