#pragma once
// The readable name of a type for log lines and messages ("velk::sessions::SecureShell", never a mangled
// symbol).

#include <string>
#include <typeinfo>

namespace misc
{

// The name of the type itself: typeName(typeid(Profile)) is "velk::profiles::Profile". The raw symbol
// when it cannot be demangled.
[[nodiscard]] std::string typeName(const std::type_info& type);

// The name of the value's dynamic type: the most derived class of a polymorphic object seen through a
// base reference, the static type of any other value.
template <class T>
[[nodiscard]] std::string typeName(const T& value)
{
    return typeName(typeid(value));
}

} // namespace misc
