#include <VavuDudEngine/ColorMath.hpp>
#include <VavuDudEngine/Storage.hpp>

#include "Unicode.hpp"

namespace vavudud
{

std::optional<CharacterSpan> characterSpan(std::int64_t rawValue)
{
    if (rawValue == 1 || rawValue == 2)
        return static_cast<CharacterSpan>(rawValue);
    return std::nullopt;
}

std::u16string toUtf16(std::string_view utf8) { return unicode::utf16(utf8); }

std::string toUtf8(std::u16string_view utf16) { return unicode::utf8(utf16); }

void appendUtf16(std::u16string& out, char32_t codePoint) { unicode::appendUtf16(out, codePoint); }

// ---- VavuDudStorage ----

void VavuDudStorage::endEditing()
{
    if (editingDepth_ > 0 && --editingDepth_ == 0)
    {
        ++batches_;
        didEndEditing();
    }
}

std::string VavuDudStorage::plainText() const { return unicode::utf8(std::u16string_view(string())); }

void VavuDudStorage::replaceCharacters(TextRange range, std::u16string_view text)
{
    AttributedString::replaceCharacters(range, text);
    if (observer_)
        observer_(editedCharacters, range, static_cast<std::int64_t>(text.size()) - range.length);
}

bool VavuDudStorage::isRangeInMarkedTextRange(TextRange range) const
{
    if (!markedRange_)
        return false;
    auto marked = markedRange_();
    return marked && marked->location <= range.location && range.end() <= marked->end();
}

bool VavuDudStorage::isFontEqualTo(const Font& a, const Font& b)
{
    return a.name() == b.name() && a.pointSize == b.pointSize;
}

void VavuDudStorage::setAdvance(double advance)
{
    advance_ = advance;
    lastInput_.reset();
    lastOutput_.reset();
}

void VavuDudStorage::setAttributes(std::shared_ptr<const Attributes> attributes, TextRange range)
{
    const bool marked = isRangeInMarkedTextRange(range);
    if (!marked && attributes == lastInput_ && lastOutput_)
    {
        AttributedString::setAttributes(lastOutput_, range);
    }
    else
    {
        const auto font = attribute<Font>(*attributes, NSFontAttributeName);
        const auto span = attribute<std::int64_t>(*attributes, VavuDudSpanAttribute);
        const bool bold = attributeIsTrue(*attributes, VavuDudBoldAttribute);
        std::optional<Font> replacement;
        if (span && font && !marked)
        {
            std::optional<Font>* slot = nullptr;
            double width = advance_;
            if (*span == 2)
            {
                slot = bold ? &cachedBoldWideSpanFont_ : &cachedRegularWideSpanFont_;
                width = 2 * advance_;
            }
            else if (*span == 1)
                slot = bold ? &cachedBoldNormalSpanFont_ : &cachedRegularNormalSpanFont_;
            if (slot)
            {
                if (!*slot || !isFontEqualTo(**slot, *font))
                    *slot = FontMetrics::fontByApplyingAdvance(*font, width);
                replacement = **slot;
            }
        }
        else if (font && marked)
            replacement = FontMetrics::fontByRemovingAdvance(*font);

        std::shared_ptr<const Attributes> applied = attributes;
        if (replacement && *replacement != *font)
        {
            auto copy = std::make_shared<Attributes>(*attributes);
            copy->insert_or_assign(std::string(NSFontAttributeName), *replacement);
            applied = std::move(copy);
        }
        if (!marked)
        {
            lastInput_ = attributes;
            lastOutput_ = applied;
        }
        AttributedString::setAttributes(std::move(applied), range);
    }
    if (observer_)
        observer_(editedAttributes, range, 0);
}

namespace
{
// Keeps the shared dictionary when nothing changed: no allocation, and the substitution cache still hits.
bool replaceRun(std::shared_ptr<const Attributes>& run, Attributes attributes)
{
    if (run && *run == attributes)
        return false;
    run = std::make_shared<const Attributes>(std::move(attributes));
    return true;
}
} // namespace

void VavuDudStorage::updateTextAttributes(const Attributes& attributes) { replaceRun(textRun_, attributes); }
void VavuDudStorage::updateTabularAttributes(Attributes attributes)
{
    if (replaceRun(tabularRun_, std::move(attributes)))
        ++derivedRevision_;
}
void VavuDudStorage::updatePaddingAttributes(Attributes attributes)
{
    if (replaceRun(paddingRun_, std::move(attributes)))
        ++derivedRevision_;
}
void VavuDudStorage::updateNewlineAttributes(Attributes attributes)
{
    if (replaceRun(newlineRun_, std::move(attributes)))
        ++derivedRevision_;
}
void VavuDudStorage::updateVoidAttributes(Attributes attributes)
{
    if (replaceRun(voidRun_, std::move(attributes)))
        ++derivedRevision_;
}

AttributedString VavuDudStorage::runString(std::u16string_view text,
                                           const std::shared_ptr<const Attributes>& run)
{
    return AttributedString(std::u16string(text), run);
}

AttributedString VavuDudStorage::textAttributedString(std::u16string_view text) const
{
    return runString(text, textRun_);
}
AttributedString VavuDudStorage::tabularAttributedString(std::u16string_view text) const
{
    return runString(text, tabularRun_);
}
AttributedString VavuDudStorage::paddingAttributedString(std::u16string_view text) const
{
    return runString(text, paddingRun_);
}
AttributedString VavuDudStorage::newlineAttributedString(std::u16string_view text) const
{
    return runString(text, newlineRun_);
}
AttributedString VavuDudStorage::voidAttributedString(std::u16string_view text) const
{
    return runString(text, voidRun_);
}

void VavuDudStorage::resetNewlineBackground(TextRange range, bool keepStyles)
{
    const Attributes& source = keepStyles ? *textRun_ : *paddingRun_;
    if (auto background = attribute<Color>(source, NSBackgroundColorAttributeName))
        addAttribute(NSBackgroundColorAttributeName, *background, range);
    else
        removeAttribute(NSBackgroundColorAttributeName, range);
}

void VavuDudStorage::copyBaseFrom(const VavuDudStorage& other)
{
    static_cast<AttributedString&>(*this) = static_cast<const AttributedString&>(other);
    advance_ = other.advance_;
    isCurrentInverse_ = other.isCurrentInverse_;
    cachedRegularNormalSpanFont_ = other.cachedRegularNormalSpanFont_;
    cachedRegularWideSpanFont_ = other.cachedRegularWideSpanFont_;
    cachedBoldNormalSpanFont_ = other.cachedBoldNormalSpanFont_;
    cachedBoldWideSpanFont_ = other.cachedBoldWideSpanFont_;
    textRun_ = other.textRun_;
    paddingRun_ = other.paddingRun_;
    tabularRun_ = other.tabularRun_;
    newlineRun_ = other.newlineRun_;
    voidRun_ = other.voidRun_;
    ++derivedRevision_;
}

// ---- Storage ----

namespace
{
Attributes initialTextAttributes()
{
    Attributes attributes;
    attributes.emplace(VavuDudSpanAttribute, std::int64_t{1});
    attributes.emplace(NSParagraphStyleAttributeName, ParagraphStyle{LineBreakMode::charWrapping});
    return attributes;
}

void setOrRemove(Attributes& attributes, std::string_view key, const std::optional<AttributeValue>& value)
{
    if (value)
        attributes.insert_or_assign(std::string(key), *value);
    else
        attributes.erase(std::string(key));
}

void copyIfPresent(Attributes& to, const Attributes& from, std::string_view key)
{
    if (auto it = from.find(key); it != from.end())
        to.insert_or_assign(it->first, it->second);
}

// The colour of explicitly chosen text standing on the scene colour must stand out from it.
bool contrastRuleHolds(const Attributes& attributes, bool inverse)
{
    if (attributeIsTrue(attributes, VavuDudInvisibleAttribute))
        return false;
    const bool fg = attributes.contains(VavuDudForegroundColorIndexAttribute);
    const bool bg = attributes.contains(VavuDudBackgroundColorIndexAttribute);
    return inverse ? (!fg && bg) : (fg && !bg);
}

Shadow bookmarkShadow(const Color& foreground)
{
    return Shadow{0.5, 0.5, -0.5, colors::contrastingBlackOrWhite(foreground)};
}
} // namespace

Storage::Storage()
    : textAttributes(initialTextAttributes()), textFont("System", 12), textBoldFont("System", 12),
      metrics_(fontMetrics())
{
}

Storage::Storage(const Font& font, const Color& textColor_, const Color& textBoldColor_,
                 const Color& sceneColor_, std::vector<Color> colorPalette_, bool useThinStrokes_)
    : textAttributes(initialTextAttributes()), textFont(font), useThinStrokes(useThinStrokes_),
      textColor(textColor_), textBoldColor(textBoldColor_), sceneColor(sceneColor_),
      colorPalette(std::move(colorPalette_)), metrics_(fontMetrics())
{
    textBoldFont = metrics_->boldVariant(font);
    setAdvance(metrics_->fixedAdvanceSize(font).width);
    updateFontAttributes();
    updateColorAttributes();
    append(newlineAttributedString(u"\n"));
}

std::unique_ptr<Storage> Storage::clone() const
{
    auto copy = std::make_unique<Storage>();
    copy->copyBaseFrom(*this);
    const Font previous = copy->textFont;
    copy->textFont = textFont;
    copy->changeFont(previous);
    copy->textBoldFont = metrics_->boldVariant(textFont);
    copy->textColor = textColor;
    copy->textBoldColor = textBoldColor;
    copy->sceneColor = sceneColor;
    copy->colorPalette = colorPalette;
    copy->useThinStrokes = useThinStrokes;
    copy->reapplyAttributes();
    return copy;
}

std::optional<double> Storage::strokeWidth(bool bold) const
{
    const bool boldFontEqual = textBoldFont == textFont;
    if (bold && boldFontEqual)
        return useThinStrokes ? -2.0 : -2.5;
    if (useThinStrokes)
        return -0.8;
    return std::nullopt;
}

std::optional<double> Storage::boldStrokeWidth() const { return strokeWidth(true); }

void Storage::updateFontAttributes()
{
    const bool bold = attributeIsTrue(textAttributes, VavuDudBoldAttribute);
    if (auto width = strokeWidth(bold))
        textAttributes.insert_or_assign(std::string(NSStrokeWidthAttributeName), *width);
    else
        textAttributes.erase(std::string(NSStrokeWidthAttributeName));
    textAttributes.insert_or_assign(std::string(NSFontAttributeName), bold ? textBoldFont : textFont);
    updateRunAttributes();
}

void Storage::updateColorAttributes()
{
    const bool bold = attributeIsTrue(textAttributes, VavuDudBoldAttribute);
    Color foreground =
        engineTextColor ? *engineTextColor : (bold && !isCurrentInverse() ? textBoldColor : textColor);
    std::optional<Color> background = engineBackgroundColor;
    if (isCurrentInverse())
    {
        if (background)
            std::swap(foreground, *background);
        else
        {
            background = foreground;
            foreground = sceneColor;
        }
    }
    if (attributeIsTrue(textAttributes, VavuDudFaintAttribute))
        foreground = colors::withAlpha(foreground, 0.5);
    if (attributeIsTrue(textAttributes, VavuDudInvisibleAttribute))
        foreground = colors::clear();
    if (contrastRuleHolds(textAttributes, isCurrentInverse()))
        foreground = colors::adjustedForContrast(foreground, background.value_or(sceneColor));
    if (attributeIsTrue(textAttributes, VavuDudBookmarkAttribute))
    {
        textAttributes.insert_or_assign(std::string(NSShadowAttributeName), bookmarkShadow(foreground));
        const Color reference = background.value_or(sceneColor);
        foreground = colors::bookmarkTextShade(reference);
        background = colors::bookmarkBackgroundShade(reference);
    }
    else
        textAttributes.erase(std::string(NSShadowAttributeName));
    setOrRemove(textAttributes, NSBackgroundColorAttributeName,
                background ? std::optional<AttributeValue>(*background) : std::nullopt);
    textAttributes.insert_or_assign(std::string(NSForegroundColorAttributeName), foreground);
    textAttributes.insert_or_assign(std::string(NSStrokeColorAttributeName), foreground);
    updateRunAttributes();
}

void Storage::updateRunAttributes()
{
    updateTextAttributes(textAttributes);

    // The other kinds depend on few inputs, which a change of styles alone leaves as they are.
    const auto value = [&](std::string_view key) -> std::optional<AttributeValue> {
        auto it = textAttributes.find(key);
        return it == textAttributes.end() ? std::nullopt : std::optional<AttributeValue>(it->second);
    };
    RunInputs inputs{textFont,
                     value(VavuDudForegroundColorIndexAttribute),
                     value(VavuDudBackgroundColorIndexAttribute),
                     value(NSBackgroundColorAttributeName),
                     value(NSForegroundColorAttributeName),
                     value(NSStrokeColorAttributeName),
                     engineBackgroundColor,
                     engineTextColor,
                     textColor};
    if (lastRunInputs_ && *lastRunInputs_ == inputs && lastDerivedRevision_ == derivedRevision())
        return;
    lastRunInputs_ = std::move(inputs);

    Attributes base;
    base.emplace(VavuDudSpanAttribute, std::int64_t{1});
    base.emplace(NSFontAttributeName, textFont);
    copyIfPresent(base, textAttributes, VavuDudForegroundColorIndexAttribute);
    copyIfPresent(base, textAttributes, VavuDudBackgroundColorIndexAttribute);

    Attributes tabular = base;
    tabular.insert_or_assign(std::string(VavuDudTabularAttribute), true);
    copyIfPresent(tabular, textAttributes, NSBackgroundColorAttributeName);
    copyIfPresent(tabular, textAttributes, NSForegroundColorAttributeName);
    copyIfPresent(tabular, textAttributes, NSStrokeColorAttributeName);
    updateTabularAttributes(std::move(tabular));

    // Blank space in the rendition's raw colours: no inverse, faint, bold colour or bookmark.
    Attributes raw = base;
    if (engineBackgroundColor)
        raw.insert_or_assign(std::string(NSBackgroundColorAttributeName), *engineBackgroundColor);
    const Color foreground = engineTextColor.value_or(textColor);
    raw.insert_or_assign(std::string(NSForegroundColorAttributeName), foreground);
    raw.insert_or_assign(std::string(NSStrokeColorAttributeName), foreground);

    Attributes voidRun = raw;
    voidRun.insert_or_assign(std::string(VavuDudVoidAttribute), true);
    voidRun.erase(std::string(NSBackgroundColorAttributeName));
    updateVoidAttributes(std::move(voidRun));

    Attributes padding = raw;
    padding.insert_or_assign(std::string(VavuDudPaddingAttribute), true);
    updatePaddingAttributes(std::move(padding));

    Attributes newline = std::move(raw);
    newline.erase(std::string(VavuDudSpanAttribute));
    updateNewlineAttributes(std::move(newline));
    lastDerivedRevision_ = derivedRevision();
}

void Storage::changeFont(const Font& previous)
{
    if (textFont == previous)
        return;
    textBoldFont = metrics_->boldVariant(textFont);
    setAdvance(metrics_->fixedAdvanceSize(textFont).width);
    updateFontAttributes();
    std::vector<std::pair<Attributes, TextRange>> changes;
    enumerateRuns({0, length()}, true, [&](const Attributes& attributes, TextRange range) {
        Attributes changed = attributes;
        changed.insert_or_assign(std::string(NSFontAttributeName),
                                 attributeIsTrue(attributes, VavuDudBoldAttribute) ? textBoldFont : textFont);
        changes.emplace_back(std::move(changed), range);
    });
    for (auto& [attributes, range] : changes)
        setAttributes(attributes, range);
}

void Storage::reapplyAttributes()
{
    std::vector<std::pair<Attributes, TextRange>> changes;
    enumerateRuns({0, length()}, true, [&](const Attributes& attributes, TextRange range) {
        Attributes changed = attributes;
        auto width = strokeWidth(attributeIsTrue(attributes, VavuDudBoldAttribute));
        setOrRemove(changed, NSStrokeWidthAttributeName,
                    width ? std::optional<AttributeValue>(*width) : std::nullopt);
        if (changed != attributes)
            changes.emplace_back(std::move(changed), range);
    });
    for (auto& [attributes, range] : changes)
        setAttributes(attributes, range);
}

void Storage::applyRendition(const Rendition& rendition, std::optional<Color>& color,
                             std::string_view indexKey)
{
    if (rendition.color)
    {
        color = rendition.color;
        // -1 marks a colour given directly.
        textAttributes.insert_or_assign(std::string(indexKey), std::int64_t{rendition.index.value_or(-1)});
    }
    else if (rendition.index)
    {
        color = colorPalette.at(static_cast<std::size_t>(*rendition.index));
        textAttributes.insert_or_assign(std::string(indexKey), std::int64_t{*rendition.index});
    }
    else
    {
        color.reset();
        textAttributes.erase(std::string(indexKey));
    }
    updateColorAttributes();
}

void Storage::setForeground(const Rendition& rendition)
{
    applyRendition(rendition, engineTextColor, VavuDudForegroundColorIndexAttribute);
}

void Storage::setBackground(const Rendition& rendition)
{
    applyRendition(rendition, engineBackgroundColor, VavuDudBackgroundColorIndexAttribute);
}

void Storage::recolor(const Color& text, const Color& bold, const Color& scene,
                      const std::vector<Color>& palette)
{
    const auto paletteColor = [&](std::optional<std::int64_t> index) -> std::optional<Color> {
        if (index && *index >= 0 && *index < static_cast<std::int64_t>(palette.size()))
            return palette[static_cast<std::size_t>(*index)];
        return std::nullopt;
    };
    std::vector<std::pair<Attributes, TextRange>> changes;
    enumerateRuns({0, length()}, true, [&](const Attributes& run, TextRange range) {
        const bool isBold = attributeIsTrue(run, VavuDudBoldAttribute);
        const bool inverse = attributeIsTrue(run, VavuDudInverseAttribute);
        const auto fgIndex = attribute<std::int64_t>(run, VavuDudForegroundColorIndexAttribute);
        const auto bgIndex = attribute<std::int64_t>(run, VavuDudBackgroundColorIndexAttribute);

        Color foreground = text;
        if (!fgIndex)
            foreground = isBold && !inverse ? bold : text;
        else if (auto c = paletteColor(fgIndex))
            foreground = *c;
        else
            foreground = attribute<Color>(run, NSForegroundColorAttributeName).value_or(text);

        std::optional<Color> background0;
        if (bgIndex)
        {
            if (auto c = paletteColor(bgIndex))
                background0 = *c;
            else
                background0 = attribute<Color>(run, NSBackgroundColorAttributeName);
        }
        std::optional<Color> background = background0;
        if (inverse)
        {
            const Color oldForeground = foreground;
            foreground = background.value_or(scene);
            background = oldForeground;
        }
        if (attributeIsTrue(run, VavuDudFaintAttribute))
            foreground = colors::withAlpha(foreground, 0.5);
        if (attributeIsTrue(run, VavuDudInvisibleAttribute))
            foreground = colors::clear();
        if (contrastRuleHolds(run, inverse))
            foreground = colors::adjustedForContrast(foreground, background.value_or(scene));

        Attributes added;
        if (attributeIsTrue(run, VavuDudBookmarkAttribute))
        {
            added.emplace(NSShadowAttributeName, bookmarkShadow(foreground));
            const Color reference = background.value_or(scene);
            foreground = colors::bookmarkTextShade(reference);
            background = colors::bookmarkBackgroundShade(reference);
        }
        if (attributeIsTrue(run, VavuDudTabularAttribute))
        {
            if (background)
                added.emplace(NSBackgroundColorAttributeName, *background);
        }
        else if (attributeIsTrue(run, VavuDudPaddingAttribute) ||
                 attributeIsTrue(run, VavuDudVoidAttribute) || !run.contains(VavuDudSpanAttribute))
        {
            if (background0)
                added.emplace(NSBackgroundColorAttributeName, *background0);
        }
        else
        {
            if (background)
                added.emplace(NSBackgroundColorAttributeName, *background);
            added.emplace(NSForegroundColorAttributeName, foreground);
            added.emplace(NSStrokeColorAttributeName, foreground);
        }
        if (added.empty())
            return;
        Attributes changed = run;
        for (auto& [key, value] : added)
            changed.insert_or_assign(key, value);
        if (changed != run)
            changes.emplace_back(std::move(changed), range);
    });
    for (auto& [attributes, range] : changes)
        setAttributes(attributes, range);
}

} // namespace vavudud
