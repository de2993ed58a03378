#pragma once
// The sheets that ask for the remote path before a download or an upload from a terminal tab: a combo
// box with the paths used before with the profile (newest first, the newest preselected), Transfer,
// Cancel, and a button that asks for quick transfer instead. A sheet starts nothing itself: it ends
// with a code its caller acts on — 1 go ahead with remotePath(), 0 do nothing. Main thread.
//
// Quick Transfer also calls the slot "enableQuickTransfer(QObject*)" of the first widget that has one,
// from the focus widget of the window the sheet belongs to up through its parents (the sheet's own
// parents after that), with the sheet as its argument: the terminal tab answers it.

#include <QDialog>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QComboBox;
class QPushButton;

namespace velk::transfers::ui
{

class OrdinaryTransferViewController : public QDialog
{
    Q_OBJECT
  public:
    // The modal codes.
    static constexpr int TransferCode = 1;
    static constexpr int CancelCode = 0;

    // The path entered or picked; none while the field is empty.
    [[nodiscard]] std::optional<std::string> remotePath() const;
    void setRemotePath(std::optional<std::string> path);

    [[nodiscard]] QComboBox* remotePathComboBox() const { return comboBox_; }
    [[nodiscard]] QPushButton* enableQuickTransferButton() const { return quickTransferButton_; }
    [[nodiscard]] QPushButton* transferButton() const { return transferButton_; }
    [[nodiscard]] QPushButton* cancelButton() const { return cancelButton_; }

    // Fills the sheet before it is shown: the history as items, the newest preselected, the quick
    // transfer button hidden or shown, the placeholder naming the host.
    virtual void configure(const std::string& hostName, const std::vector<std::string>& history,
                           bool hidesQuickTransfer) = 0;

  public Q_SLOTS:
    void transfer();
    void cancel();
    void quickTransfer();

  protected:
    explicit OrdinaryTransferViewController(QWidget* parent);
    // The preselected path arrives selected, so typing replaces it.
    void showEvent(QShowEvent* event) override;
    void configure(std::string_view placeholderFormat, const std::string& hostName,
                   const std::vector<std::string>& history, bool hidesQuickTransfer);

  private:
    QComboBox* comboBox_;
    QPushButton* quickTransferButton_;
    QPushButton* transferButton_;
    QPushButton* cancelButton_;
};

class DownloadViewController final : public OrdinaryTransferViewController
{
    Q_OBJECT
  public:
    [[nodiscard]] static std::unique_ptr<DownloadViewController> instantiate(QWidget* parent = nullptr);
    // history: the profile's ordinaryDownloadHistory.
    void configure(const std::string& hostName, const std::vector<std::string>& history,
                   bool hidesQuickTransfer) override;

  private:
    using OrdinaryTransferViewController::OrdinaryTransferViewController;
};

class UploadViewController final : public OrdinaryTransferViewController
{
    Q_OBJECT
  public:
    [[nodiscard]] static std::unique_ptr<UploadViewController> instantiate(QWidget* parent = nullptr);
    // history: the profile's ordinaryUploadHistory.
    void configure(const std::string& hostName, const std::vector<std::string>& history,
                   bool hidesQuickTransfer) override;

  private:
    using OrdinaryTransferViewController::OrdinaryTransferViewController;
};

} // namespace velk::transfers::ui
