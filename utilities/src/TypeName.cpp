/*
 * Turns a type_info into a readable name with the Itanium ABI demangler, falling back to the
 * mangled name on failure.
 */
#include <Misc/TypeName.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace misc
{

std::string typeName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

} // namespace misc
