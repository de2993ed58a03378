// A notification service for end-to-end tests: it owns org.freedesktop.Notifications on the session bus
// it is given (the tests' private one), answers as a plain service that shows a title and a body, and
// appends one line per notice, "title<TAB>body" with the body's line breaks as "\n", to the file named
// by its only argument. It runs until it is ended.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace
{

class Recorder final : public QDBusVirtualObject
{
  public:
    explicit Recorder(QString file) : file_(std::move(file)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        if (member == QLatin1String("GetCapabilities"))
            return connection.send(message.createReply(QVariant(QStringList{QStringLiteral("body")})));
        if (member == QLatin1String("GetServerInformation"))
            return connection.send(
                message.createReply(QVariantList{QStringLiteral("recorder"), QStringLiteral("velk"),
                                                 QStringLiteral("1"), QStringLiteral("1.2")}));
        if (member != QLatin1String("Notify") || message.arguments().size() < 5)
            return false;
        const auto arguments = message.arguments();
        QString body = arguments.at(4).toString();
        body.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        QFile out(file_);
        if (out.open(QIODevice::Append))
            out.write((arguments.at(3).toString() + QLatin1Char('\t') + body + QLatin1Char('\n')).toUtf8());
        return connection.send(message.createReply(QVariant::fromValue(++lastId_)));
    }

  private:
    QString file_;
    uint lastId_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fputs("usage: velk-notification-recorder FILE\n", stderr);
        return 2;
    }
    QCoreApplication application(argc, argv);
    Recorder recorder(QString::fromLocal8Bit(argv[1]));
    auto bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &recorder) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications")))
    {
        std::fputs("cannot own org.freedesktop.Notifications\n", stderr);
        return 1;
    }
    return QCoreApplication::exec();
}
