#pragma once
// The object types that travel by descriptor: open files and anonymous listeners' endpoints. Both are
// shared handles (copies refer to the same descriptor) and may be nil.

#include "VelkCore/UniqueFd.hpp"

#include <memory>

namespace xpc
{

class FileHandle
{
  public:
    FileHandle() = default; // nil

    // The handle closes the descriptor when its last copy goes (or on close()).
    static FileHandle owning(velk::UniqueFd fd);
    // The descriptor stays open when the handle goes: someone else owns it.
    static FileHandle borrowing(int fd);

    [[nodiscard]] bool isNil() const { return state_ == nullptr; }
    explicit operator bool() const { return !isNil(); }
    // -1 when nil or closed.
    [[nodiscard]] int fileDescriptor() const;
    // Closes an owned descriptor; a borrowed one is only forgotten. Every copy sees the handle closed.
    void close();

  private:
    struct State
    {
        int fd = -1;
        bool owned = false;
        ~State();
    };
    std::shared_ptr<State> state_;
};

// Whoever holds an endpoint can connect to the anonymous listener it came from; it can be sent on
// unchanged through any number of processes.
class Endpoint
{
  public:
    Endpoint() = default; // nil
    explicit Endpoint(velk::UniqueFd fd) : fd_(std::make_shared<velk::UniqueFd>(std::move(fd))) {}

    [[nodiscard]] bool isNil() const { return fd_ == nullptr || !fd_->valid(); }
    explicit operator bool() const { return !isNil(); }
    [[nodiscard]] int descriptor() const { return fd_ ? fd_->get() : -1; }

  private:
    std::shared_ptr<velk::UniqueFd> fd_;
};

} // namespace xpc
