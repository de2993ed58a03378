#pragma once
// Pipes: an anonymous pipe and a named pipe (FIFO) that stand in for each other through Pipeline.

#include <VelkCore/Expected.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

namespace misc
{

// An open descriptor, closed when the handle goes (or earlier by close()).
class FileHandle
{
  public:
    explicit FileHandle(velk::UniqueFd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] int fileDescriptor() const { return fd_.get(); }
    // Closes the descriptor now; a failed close is reported, the descriptor is gone either way.
    [[nodiscard]] velk::Expected<void> close();

  private:
    velk::UniqueFd fd_;
};

using FileHandlePtr = std::shared_ptr<FileHandle>;

// Two ends to read from and write to, and a way to be done with them.
class Pipeline
{
  public:
    virtual ~Pipeline() = default;
    [[nodiscard]] virtual FileHandlePtr fileHandleForReading() const = 0;
    [[nodiscard]] virtual FileHandlePtr fileHandleForWriting() const = 0;
    [[nodiscard]] virtual velk::Expected<void> close() = 0;
};

// An anonymous pipe; both ends close-on-exec. close() does nothing: each end closes when its handle goes.
class Pipe final : public Pipeline
{
  public:
    [[nodiscard]] static velk::Expected<std::unique_ptr<Pipe>> create();

    [[nodiscard]] FileHandlePtr fileHandleForReading() const override { return reading_; }
    [[nodiscard]] FileHandlePtr fileHandleForWriting() const override { return writing_; }
    [[nodiscard]] velk::Expected<void> close() override { return {}; }

  private:
    Pipe(FileHandlePtr reading, FileHandlePtr writing)
        : reading_(std::move(reading)), writing_(std::move(writing))
    {
    }
    FileHandlePtr reading_;
    FileHandlePtr writing_;
};

// A FIFO in the file system, open for reading and writing on one descriptor (so opening never waits
// for a peer). Released without close(), it leaves the FIFO file in place.
class NamedPipe final : public Pipeline
{
  public:
    // With `create`, makes a FIFO (mode 0600) when nothing exists at the path; then opens whatever is
    // there. Fails with the errno of mkfifo or open; a FIFO made just before stays.
    [[nodiscard]] static velk::Expected<std::unique_ptr<NamedPipe>> create(const std::filesystem::path& path,
                                                                           bool create);
    // For a "file:" URL, as above with its path; any other URL fails with code -1000.
    [[nodiscard]] static velk::Expected<std::unique_ptr<NamedPipe>> createWithURL(std::string_view url,
                                                                                  bool create);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const FileHandlePtr& fileHandle() const { return fileHandle_; }

    [[nodiscard]] FileHandlePtr fileHandleForReading() const override { return fileHandle_; }
    [[nodiscard]] FileHandlePtr fileHandleForWriting() const override { return fileHandle_; }
    // Closes the descriptor, then removes the file. When closing fails, the file stays.
    [[nodiscard]] velk::Expected<void> close() override;

  private:
    NamedPipe(std::filesystem::path path, FileHandlePtr handle)
        : path_(std::move(path)), fileHandle_(std::move(handle))
    {
    }
    std::filesystem::path path_;
    FileHandlePtr fileHandle_;
};

// The code of the failure for a URL that is not a file URL.
inline constexpr int UnsupportedURLCode = -1000;

} // namespace misc
