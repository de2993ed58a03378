#pragma once
// The idle hold over logind: Manager.Inhibit("idle", "Velk Shell", reason, "block") on the system bus,
// the returned descriptor held while any transfer runs and closed after. "idle" keeps the machine from
// going idle (and so from idle sleep) without refusing a suspend the user asks for. The call does not
// block: its answer arrives in the event loop. Without a system bus or logind transfers run all the same,
// and that is logged once. Main thread.

#include <VelkTransfersCore/TransferActivity.hpp>

#include <VelkCore/UniqueFd.hpp>

#include <QDBusConnection>
#include <QObject>

#include <cstdint>

namespace velk::transfers::ui
{

class LogindIdleInhibitor final : public QObject, public IdleInhibitor
{
    Q_OBJECT
  public:
    // The system bus unless another is given (tests give a private bus).
    LogindIdleInhibitor();
    explicit LogindIdleInhibitor(QDBusConnection bus);

    void begin(const std::string& reason) override;
    void end() override;

    // Whether a hold's descriptor is held now.
    [[nodiscard]] bool isHolding() const { return bool(fd_); }
    // Whether the bus or logind failed (and that was logged).
    [[nodiscard]] bool hasFailed() const { return failed_; }

  Q_SIGNALS:
    // Each answer to begin has been handled (held, dropped or failed).
    void answered();

  private:
    void fail(const QString& why);

    QDBusConnection bus_;
    velk::UniqueFd fd_;
    bool wanted_ = false;
    // Tells the answer of the current begin from the answers of earlier ones.
    std::uint64_t generation_ = 0;
    bool failed_ = false;
};

} // namespace velk::transfers::ui
