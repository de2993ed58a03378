// The structure check and the property-list library together: whatever the check lets through, the
// library must read without crashing, in bounded time and memory, into a tree no deeper and no larger
// than the check promised; and the plain-value reader must agree.

#include <Foundation/PropertyList.hpp>

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace
{

struct Shape
{
    std::size_t levels = 0;
    std::uint64_t nodes = 0;
};

// Walks the tree without recursion: a crafted tree must not overflow the fuzzer's own stack.
Shape shapeOf(plist_t root)
{
    Shape shape;
    std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
    while (!pending.empty())
    {
        auto [node, level] = pending.back();
        pending.pop_back();
        ++shape.nodes;
        shape.levels = std::max(shape.levels, level);
        if (plist_get_node_type(node) == PLIST_ARRAY)
        {
            // By iterator: finding each item by index walks the array from its start.
            plist_array_iter iter = nullptr;
            plist_array_new_iter(node, &iter);
            for (;;)
            {
                plist_t item = nullptr;
                plist_array_next_item(node, iter, &item);
                if (!item)
                    break;
                pending.emplace_back(item, level + 1);
            }
            std::free(iter);
        }
        else if (plist_get_node_type(node) == PLIST_DICT)
        {
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;)
            {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                std::free(key);
                if (!item)
                    break;
                pending.emplace_back(item, level + 1);
            }
            std::free(iter);
        }
    }
    return shape;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!foundation::checkPropertyList(bytes))
        return 0;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root)
    {
        const Shape shape = shapeOf(root);
        // The check allows MaxPropertyListNesting levels below the root, and bounds the nodes once read,
        // shared objects counted for every reference.
        if (shape.levels > static_cast<std::size_t>(foundation::MaxPropertyListNesting) + 1)
            std::abort();
        if (shape.nodes > foundation::MaxPropertyListNodes)
            std::abort();
        plist_free(root);
    }
    // The plain values read the same bytes: never a crash, and a list the library read is no failure of
    // depth.
    auto parsed = foundation::parsePropertyList(bytes);
    if (root && !parsed && parsed.error().detail.starts_with("nested deeper"))
        std::abort();
    return 0;
}
