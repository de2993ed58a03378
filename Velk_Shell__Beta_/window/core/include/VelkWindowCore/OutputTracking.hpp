#pragma once
// What the terminal tab's output tracking decides without a toolkit: the folder a session's tracking
// files go to, and the text of raw output chunks, which arrive as bytes cut anywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::window
{

// The session name as one folder below the tracking folder: "/" becomes "-" (a local session's name is
// its terminal device, "/dev/pts/3"), and a name that would leave the folder ("", ".", "..") becomes "-".
[[nodiscard]] std::filesystem::path trackingFolder(const std::filesystem::path& base,
                                                   const std::string& sessionName);

// Turns raw output chunks into UTF-8 text. A character split across two chunks is kept back and written
// whole with the next chunk; a chunk that is not UTF-8 apart from such a tail is dropped whole.
class RawOutputText
{
  public:
    // The text to track for this chunk; none when there is none (all kept back, or dropped).
    [[nodiscard]] std::optional<std::string> take(std::string_view bytes);

  private:
    std::string pending_;
};

} // namespace velk::window
