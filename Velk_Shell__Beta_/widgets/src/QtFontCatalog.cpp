#include <VelkAppUI/QtFontCatalog.hpp>

#include <MiscUI/FontMetrics.hpp>

namespace velk::app::ui
{
namespace
{

// Any size: names do not depend on it.
constexpr double AnySize = 12.0;

} // namespace

bool QtFontCatalog::hasFont(const std::string& name) const
{
    return !name.empty() && misc::ui::fontNamed(name, AnySize).has_value();
}

std::optional<std::string> QtFontCatalog::userFixedPitchFontName() const
{
    auto name = misc::ui::postScriptName(misc::ui::userFixedPitchFont(AnySize));
    if (name.empty())
        return std::nullopt;
    return name;
}

std::string QtFontCatalog::systemFontName() const
{
    return misc::ui::postScriptName(misc::ui::systemFont(AnySize));
}

} // namespace velk::app::ui
