#pragma once
// Keeps the system from idle sleep while transfers run: the first running transfer asks the installed
// inhibitor to hold the system awake, the end of the last one lets it go. Without an inhibitor (tests,
// a desktop without a login manager) nothing is held and transfers run all the same.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velk::transfers
{

// The reason a transfer's hold gives.
inline constexpr std::string_view TransferActivityReason = "SFTP transferring files";

// What holds the system awake. Main thread, both calls; begin and end alternate, begin first.
class IdleInhibitor
{
  public:
    virtual ~IdleInhibitor() = default;
    // Asks for the hold; its answer may come later.
    virtual void begin(const std::string& reason) = 0;
    // Lets the hold go, also when the answer to begin is still to come.
    virtual void end() = 0;
};

// Main thread. Replacing the inhibitor while transfers run moves the hold to the new one.
void setIdleInhibitor(std::shared_ptr<IdleInhibitor> inhibitor);

// Main thread. One running transfer's share of the hold; releasing the last share ends it. A share may
// be released on any thread: the release then happens on the main queue.
[[nodiscard]] std::shared_ptr<void> beginTransferActivity();
// Main thread: how many shares are held.
[[nodiscard]] std::size_t transferActivityCount();

} // namespace velk::transfers
