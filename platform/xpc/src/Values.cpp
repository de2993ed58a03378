/*
 * FileHandle copies share one State through a shared_ptr. An owning handle closes its descriptor
 * on close() or when the last copy goes, a borrowing one never closes it, and a negative or
 * invalid descriptor gives an empty handle that reports -1.
 */
#include "Xpc/Values.hpp"

#include <unistd.h>

namespace xpc
{

FileHandle FileHandle::owning(velk::UniqueFd fd)
{
    FileHandle handle;
    if (!fd.valid())
        return handle;
    handle.state_ = std::make_shared<State>();
    handle.state_->fd = fd.release();
    handle.state_->owned = true;
    return handle;
}

FileHandle FileHandle::borrowing(int fd)
{
    FileHandle handle;
    if (fd < 0)
        return handle;
    handle.state_ = std::make_shared<State>();
    handle.state_->fd = fd;
    return handle;
}

int FileHandle::fileDescriptor() const { return state_ ? state_->fd : -1; }

void FileHandle::close()
{
    if (!state_)
        return;
    if (state_->owned && state_->fd >= 0)
        ::close(state_->fd);
    // The State is shared, so after close() every copy reports -1 and the State's destructor
    // closes nothing more.
    state_->fd = -1;
}

FileHandle::State::~State()
{
    if (owned && fd >= 0)
        ::close(fd);
}

} // namespace xpc
