#pragma once
// The connection log popover's view and the inspector: a read-only document that mirrors the session's
// log storage edit by edit (the log is never copied as a whole after the first fill), in the user's
// fixed-pitch font with lines 1.2 times their natural height, opening at the bottom and following new
// lines only while it was at the bottom before they arrived. Main thread.

#include <VelkSessions/TextStorageLogHandler.hpp>

#include <QTextEdit>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velk::window
{

class ConnectionLogView : public QTextEdit
{
  public:
    explicit ConnectionLogView(QWidget* parent = nullptr);
    ~ConnectionLogView() override;

    // Shows the session's log storage; a session without a log leaves the view as it was.
    void setSession(const std::shared_ptr<sessions::TextStorageLogging>& session);
    void setLogHandler(std::shared_ptr<sessions::TextStorageLogHandler> handler);

    // The colour of a log role in this view's palette.
    [[nodiscard]] QColor color(std::optional<sessions::LogColor> role) const;

  protected:
    void showEvent(QShowEvent* event) override;
    [[nodiscard]] QMimeData* createMimeDataFromSelection() const override;

  private:
    void fill();
    // Mirrors one edit of the storage at the storage's own positions.
    void apply(const sessions::LogTextStorage::Edit& edit);
    // The storage's unit in front of a position; 0 at the start.
    [[nodiscard]] char16_t unitBefore(std::int64_t location) const;

    std::shared_ptr<sessions::TextStorageLogHandler> handler_;
};

// The log under the session's user, working directory and grid size, which show above it.
class SSHInspectorView final : public ConnectionLogView
{
  public:
    explicit SSHInspectorView(QWidget* parent = nullptr);
    void configure(const std::shared_ptr<sessions::TextStorageLogging>& session,
                   std::optional<std::string> user, std::uint16_t columns, std::uint16_t rows,
                   std::optional<std::string> workingDirectory);

    std::optional<std::string> user;
    std::optional<std::string> workingDirectory;
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;

    // The shown values, for tests: "user", "workingDirectory" and "gridSize".
    [[nodiscard]] QString shownValue(const char* name) const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void showDetails();

    QWidget* details_;
};

} // namespace velk::window
