/*
 * Turns file handles and endpoints into descriptor indices of the frame and back. Encoding
 * duplicates the descriptor into the EncodeContext and writes its position in that list, so the
 * caller's handle stays untouched. Decoding moves the descriptor at that position out of the
 * DecodeContext, so each index serves one argument only. Null stands for nil in both directions,
 * and an arriving endpoint must be a sequenced-packet socket.
 */
#include "Xpc/Codec.hpp"

#include <fcntl.h>
#include <sys/socket.h>

namespace xpc
{

velk::Expected<std::size_t> EncodeContext::add(int fd)
{
    // The close-on-exec duplicate belongs to the context and is what travels. Its index is its
    // position in the list: the third descriptor added gets index 2.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return velk::failPosix("duplicate descriptor to send");
    descriptors.emplace_back(copy);
    return descriptors.size() - 1;
}

velk::Expected<velk::UniqueFd> DecodeContext::take(const Json& index)
{
    if (!index.is_number_unsigned())
        return badArgument("a descriptor index");
    auto i = index.get<std::uint64_t>();
    // Taking moves the descriptor out and leaves the slot invalid, so a second argument that names
    // the same index fails here instead of sharing one descriptor.
    if (i >= descriptors.size() || !descriptors[i].valid())
        return velk::fail(velk::Error::decode("decode argument", "descriptor missing or used twice"));
    return std::move(descriptors[i]);
}

velk::Expected<Json> Coder<FileHandle>::encode(const FileHandle& value, EncodeContext& context)
{
    if (value.isNil())
        return Json(nullptr);
    // A handle that is not nil but has been closed reports -1, so it fails rather than travelling
    // as nil.
    if (value.fileDescriptor() < 0)
        return velk::fail(velk::Error::logic("send file handle", "the handle is closed"));
    auto index = context.add(value.fileDescriptor());
    if (!index)
        return velk::fail(index.error());
    return Json(*index);
}

velk::Expected<FileHandle> Coder<FileHandle>::decode(const Json& json, DecodeContext& context)
{
    if (json.is_null())
        return FileHandle();
    auto fd = context.take(json);
    if (!fd)
        return velk::fail(fd.error());
    return FileHandle::owning(std::move(*fd));
}

velk::Expected<Json> Coder<Endpoint>::encode(const Endpoint& value, EncodeContext& context)
{
    if (value.isNil())
        return Json(nullptr);
    auto index = context.add(value.descriptor());
    if (!index)
        return velk::fail(index.error());
    return Json(*index);
}

velk::Expected<Endpoint> Coder<Endpoint>::decode(const Json& json, DecodeContext& context)
{
    if (json.is_null())
        return Endpoint();
    auto fd = context.take(json);
    if (!fd)
        return velk::fail(fd.error());
    // Only a listener's rendezvous socket can be connected through.
    int type = 0;
    socklen_t length = sizeof type;
    // The descriptor has already left the context, so on refusal it closes when fd goes.
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
        return velk::fail(velk::Error::decode("decode argument", "an endpoint that is no listener's"));
    return Endpoint(std::move(*fd));
}

} // namespace xpc
