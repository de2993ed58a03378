#include <VavuDudEngine/ReadableCopy.hpp>
#include <VavuDudEngine/Storage.hpp>

#include <vector>

namespace vavudud
{

AttributedString readableCopy(const AttributedString& text)
{
    AttributedString copy = text;
    struct Mark
    {
        TextRange range;
        char16_t character;
    };
    // Gathered first: the run walk must not see the string change under it. From the end, so earlier
    // ranges stay where they were (the lengths never change anyway).
    std::vector<Mark> marks;
    copy.enumerateRuns({0, copy.length()}, true, [&](const Attributes& attributes, TextRange range) {
        if (attributeIsTrue(attributes, VavuDudPaddingAttribute))
            marks.push_back({range, u'\u00B7'});
        else if (attributeIsTrue(attributes, VavuDudTabularAttribute))
            marks.push_back({range, u'\u2015'});
        else if (attributeIsTrue(attributes, VavuDudVoidAttribute))
            marks.push_back({range, u'\u2023'});
    });
    for (const Mark& mark : marks)
        copy.replaceCharacters(mark.range,
                               std::u16string(static_cast<std::size_t>(mark.range.length), mark.character));
    return copy;
}

} // namespace vavudud
