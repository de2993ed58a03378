/*
 * Finds an entry by exact selector through a linear scan. conformsTo walks the base_ chain by
 * identity, so an interface conforms to itself and to each of its ancestors.
 */
#include "Xpc/Interface.hpp"

namespace xpc
{

const Interface::Entry* Interface::find(std::string_view selector) const
{
    for (const auto& entry : entries_)
        if (entry.selector == selector)
            return &entry;
    return nullptr;
}

bool Interface::conformsTo(const Interface& other) const
{
    for (const Interface* i = this; i != nullptr; i = i->base_)
        if (i == &other)
            return true;
    return false;
}

} // namespace xpc
