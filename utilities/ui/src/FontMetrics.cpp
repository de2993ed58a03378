#include <MiscUI/FontMetrics.hpp>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QStringList>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace misc::ui
{

namespace
{

struct PatternDeleter
{
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

const FcChar8* fc(const std::string& text) { return reinterpret_cast<const FcChar8*>(text.c_str()); }

std::optional<std::string> patternString(FcPattern* pattern, const char* object)
{
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value));
}

// fontconfig's best match for `pattern`; none when nothing matches.
Pattern match(FcPattern* pattern)
{
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    return Pattern(FcFontMatch(nullptr, pattern, &result));
}

// Whether the family's own glyphs advance alike, as the terminal's cells need. Qt's flag follows
// fontconfig's spacing, which calls a monospaced family "dual" (and Qt then proportional) as soon as it
// holds a few double-width glyphs, as Noto Sans Mono does.
bool hasEvenAdvances(const QString& family)
{
    QFont font;
    font.setFamilies({family});
    font.setPointSize(12);
    // Without merging, a glyph the family lacks is not measured in another font.
    font.setStyleStrategy(QFont::NoFontMerging);
    if (QFontInfo(font).family().compare(family, Qt::CaseInsensitive) != 0)
        return false;
    const QFontMetricsF metrics(font);
    const double width = metrics.horizontalAdvance(QLatin1Char('M'));
    if (width <= 0)
        return false;
    const QString probes = QStringLiteral("il.W0_ |");
    return std::all_of(probes.begin(), probes.end(), [&](QChar probe) {
        return metrics.inFont(probe) && std::abs(metrics.horizontalAdvance(probe) - width) < 0.01;
    });
}

} // namespace

QFont qFont(const Font& font)
{
    QFont q;
    q.setFamilies({QString::fromStdString(font.family)});
    q.setPointSizeF(font.pointSize > 0 ? font.pointSize : 12);
    q.setWeight(font.bold ? QFont::Bold : QFont::Normal);
    q.setKerning(false);
    q.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    return q;
}

const QtFontMetrics::Measures& QtFontMetrics::measure(const Font& font) const
{
    std::lock_guard lock(mutex_);
    auto key = std::make_tuple(font.family, font.pointSize, font.bold);
    auto it = measures_.find(key);
    if (it == measures_.end())
    {
        const QFontMetricsF metrics(qFont(font));
        Measures m{metrics.ascent(), -metrics.descent(), metrics.leading(),
                   metrics.horizontalAdvance(QLatin1Char('W'))};
        it = measures_.emplace(std::move(key), m).first;
    }
    return it->second;
}

double QtFontMetrics::ascender(const Font& font) const { return measure(font).ascender; }
double QtFontMetrics::descender(const Font& font) const { return measure(font).descender; }
double QtFontMetrics::leading(const Font& font) const { return measure(font).leading; }
double QtFontMetrics::fixedPitchWidth(const Font& font) const { return measure(font).width; }

std::optional<Font> QtFontMetrics::boldFace(const Font& font) const
{
    bool has = false;
    {
        std::lock_guard lock(mutex_);
        auto it = hasBold_.find(font.family);
        if (it == hasBold_.end())
            it = hasBold_.emplace(font.family, familyHasBoldFace(font.family)).first;
        has = it->second;
    }
    if (!has)
        return std::nullopt;
    Font bold = font;
    bold.bold = true;
    return bold;
}

bool familyHasBoldFace(const std::string& family)
{
    const QString name = QString::fromStdString(family);
    const QStringList styles = QFontDatabase::styles(name);
    return std::any_of(styles.begin(), styles.end(), [&](const QString& style) {
        return QFontDatabase::weight(name, style) >= QFont::Bold && !QFontDatabase::italic(name, style);
    });
}

std::string postScriptName(const Font& font)
{
    Pattern pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, fc(font.family));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, font.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
    if (Pattern found = match(pattern.get()))
    {
        if (patternString(found.get(), FC_FAMILY) == font.family)
        {
            if (auto name = patternString(found.get(), FC_POSTSCRIPT_NAME))
                return *name;
        }
    }
    std::string name;
    std::copy_if(font.family.begin(), font.family.end(), std::back_inserter(name),
                 [](char c) { return c != ' '; });
    return font.bold ? name + "-Bold" : name;
}

std::optional<Font> fontNamed(std::string_view postScriptName, double size)
{
    if (postScriptName.empty())
        return std::nullopt;
    const std::string wanted(postScriptName);
    Pattern pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_POSTSCRIPT_NAME, fc(wanted));
    Pattern found = match(pattern.get());
    // fontconfig always answers some font: only an exact name counts.
    if (!found || patternString(found.get(), FC_POSTSCRIPT_NAME) != wanted)
        return std::nullopt;
    auto family = patternString(found.get(), FC_FAMILY);
    if (!family)
        return std::nullopt;
    int weight = FC_WEIGHT_REGULAR;
    FcPatternGetInteger(found.get(), FC_WEIGHT, 0, &weight);
    return Font(*family, size, weight >= FC_WEIGHT_BOLD);
}

Font userFixedPitchFont(double size)
{
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    return Font(QFontInfo(fixed).family().toStdString(), size);
}

Font systemFont(double size)
{
    const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    return Font(QFontInfo(general).family().toStdString(), size);
}

Font makeFont(const std::optional<std::string>& name, double size,
              const std::optional<std::string>& defaultName, double defaultSize)
{
    if (size <= 0)
        size = defaultSize;
    const std::optional<std::string>& wanted = name ? name : defaultName;
    if (wanted)
    {
        if (auto font = fontNamed(*wanted, size))
            return *font;
    }
    Font fixed = userFixedPitchFont(size);
    if (!fixed.family.empty())
        return fixed;
    return systemFont(size);
}

const std::vector<std::string>& fixedPitchFontFamilies()
{
    static const std::vector<std::string> Families = [] {
        std::vector<std::string> list;
        for (const QString& family : QFontDatabase::families())
        {
            if (!QFontDatabase::isFixedPitch(family) && !hasEvenAdvances(family))
                continue;
            // UTF-8 byte order is Unicode scalar order; QString would compare UTF-16 units.
            std::string composed = family.normalized(QString::NormalizationForm_C).toStdString();
            if (std::find(list.begin(), list.end(), composed) == list.end())
                list.push_back(std::move(composed));
        }
        std::sort(list.begin(), list.end());
        return list;
    }();
    return Families;
}

} // namespace misc::ui
