#pragma once
// The SSH session behind a terminal tab: three pipes joined to the worker's standard input, output and
// error (output and error kept across retries; input new for every attempt, so that nothing meant for
// an ended one reaches the next), keystrokes written without blocking the main thread and only while
// connected, output handed to the tab with back-pressure, standard error turned into error lines of the
// connection log (which a text storage collects for the log view).

#include <VelkSessions/SecureSession.hpp>
#include <VelkSessions/ShellInterface.hpp>
#include <VelkSessions/TextStorageLogHandler.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/Source.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <memory>
#include <mutex>

namespace misc
{
class SelfRegulatedHandle;
}

namespace velk::sessions
{

class InputWriter;

class SecureShell : public SecureSession, public ShellInterface, public TextStorageLogging
{
  public:
    // Main thread.
    [[nodiscard]] static std::shared_ptr<SecureShell> create(Config config,
                                                             std::weak_ptr<ShellDelegate> delegate);
    ~SecureShell() override;

    // --- ShellInterface (main thread)
    [[nodiscard]] std::shared_ptr<ShellDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ShellDelegate> delegate) override { delegate_ = std::move(delegate); }
    void write(Bytes bytes) override;
    void changeGridSize(winsize gridSize) override;
    bool start(winsize gridSize, std::optional<std::string> termInfo, bool setLocale) override;
    // ShellInterface::terminate() and the launcher's terminate() both land here: the tab's disconnect.
    void terminate() override { disconnect(); }

    void stateDidChange(SessionState state) override;

    [[nodiscard]] std::shared_ptr<TextStorageLogHandler> textStorageLogHandler() const override
    {
        return textStorageLogHandler_;
    }

  protected:
    SecureShell(Config config, std::weak_ptr<ShellDelegate> delegate);
    SecureShell(Config config, std::weak_ptr<ShellDelegate> delegate,
                std::shared_ptr<TextStorageLogHandler> handler);
    void setUp() override;

  public:
    void takeRestOfErrorOutput() override;

  private:
    // Main thread: a new, empty input pipe for the next attempt; the old one is dropped unread.
    void openInput();
    // The bytes one read gave: 0 at the end, negative when nothing could be read.
    ssize_t readStandardError();

    velk::UniqueFd stdinWrite_;
    velk::UniqueFd stdoutRead_;
    velk::UniqueFd stderrRead_;
    dispatch::QueuePtr writingQueue_;
    std::shared_ptr<InputWriter> input_; // completions on the writing queue
    dispatch::QueuePtr outputQueue_;
    dispatch::QueuePtr stderrQueue_;
    std::shared_ptr<misc::SelfRegulatedHandle> stdoutHandle_;
    std::shared_ptr<dispatch::ReadSource> stderrSource_;
    std::shared_ptr<TextStorageLogHandler> textStorageLogHandler_;
    std::weak_ptr<ShellDelegate> delegate_;
};

} // namespace velk::sessions
