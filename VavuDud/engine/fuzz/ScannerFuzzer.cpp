// libFuzzer target: any bytes, split at a point taken from the input, must scan without fault.

#include <VavuDudEngine/TokenScanner.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = bytes.empty() ? 0 : data[0] % bytes.size();
    vavudud::TokenScanner scanner;
    (void)scanner.scan(bytes.substr(0, split));
    (void)scanner.scan(bytes.substr(split));
    return 0;
}
