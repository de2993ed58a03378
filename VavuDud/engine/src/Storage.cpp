/*
 * Keeps the terminal's attributed text together with the attribute dictionaries its runs use.
 * VavuDudStorage interns those dictionaries as ids, memoizes per id the span font substitution and
 * the wide variant, and keeps one current id for each run kind (text, tabular, padding, newline,
 * void). Storage builds the dictionaries from a rendition: setRendition and textRunId turn styles
 * and colours into the text dictionary through setStyleKeys, setFontKeys, chooseColor and
 * setColorKeys, and updateRunAttributes derives the other four kinds from it. Renditions are
 * memoized by key and also by a packed 64-bit key. Font, palette and theme changes clear both
 * memos, and font and theme changes also rewrite existing runs through rederive.
 */
#include <VavuDudEngine/ColorMath.hpp>
#include <VavuDudEngine/Storage.hpp>

#include <Misc/Utf8.hpp>

#include <bit>

namespace vavudud
{

// Only 1 and 2 are spans a cell can have; any other raw value, such as 0 or 3, gives no span.
std::optional<CharacterSpan> characterSpan(std::int64_t rawValue)
{
    if (rawValue == 1 || rawValue == 2)
        return static_cast<CharacterSpan>(rawValue);
    return std::nullopt;
}

// ---- VavuDudStorage ----

void VavuDudStorage::endEditing()
{
    // Calls nest. Only the end that matches the outermost begin counts the batch, collects garbage
    // and sends the notice. An end with no begin open leaves the depth at zero and does nothing.
    if (editingDepth_ > 0 && --editingDepth_ == 0)
    {
        ++batches_;
        collectGarbage();
        didEndEditing();
    }
}

// Converts the whole UTF-16 string to UTF-8 on each call.
std::string VavuDudStorage::plainText() const { return misc::utf8::fromUtf16(string()); }

void VavuDudStorage::didEdit(bool characters, TextRange range, std::int64_t changeInLength)
{
    // Without an observer the edit goes unreported. With one, the mask passed tells a character
    // edit from an attribute edit, and the change in length goes along as given.
    if (observer_)
        observer_(characters ? editedCharacters : editedAttributes, range, changeInLength);
}

bool VavuDudStorage::isRangeInMarkedTextRange(TextRange range) const
{
    // No source of marked text means nothing is marked. Otherwise the range counts only when it
    // lies wholly inside: marked {5,4} holds {6,2}, but not {7,3}, whose end 10 passes 9.
    if (!markedRange_)
        return false;
    auto marked = markedRange_();
    return marked && marked->location <= range.location && range.end() <= marked->end();
}

bool VavuDudStorage::isFontEqualTo(const Font& a, const Font& b)
{
    // Only name and point size are compared, so a cached span font in substituted is reused for
    // any run font that agrees on those two.
    return a.name() == b.name() && a.pointSize == b.pointSize;
}

void VavuDudStorage::setAdvance(double advance)
{
    // Span fonts are sized from the advance, so the id memo made with the old advance is dropped.
    advance_ = advance;
    substitutedIds_.clear();
}

void VavuDudStorage::checkMemos()
{
    // The memos hold ids of the attribute table. Once its generation moves on, an id may no longer
    // name the same dictionary, so both memos are dropped and rebuilt on demand.
    if (memoGeneration_ != attributeTable().generation())
    {
        substitutedIds_.clear();
        wideIds_.clear();
        memoGeneration_ = attributeTable().generation();
    }
}

std::optional<Attributes> VavuDudStorage::substituted(const Attributes& attributes, bool marked)
{
    // A dictionary without a font has nothing to substitute.
    const auto font = attribute<Font>(attributes, NSFontAttributeName);
    if (!font)
        return std::nullopt;
    const auto span = attribute<std::int64_t>(attributes, VavuDudSpanAttribute);
    const bool bold = attributeIsTrue(attributes, VavuDudBoldAttribute);
    std::optional<Font> replacement;
    // Unmarked text with a span gets a font whose advance fills its cells: span 2 with an advance
    // of 7.5 asks for 15. Marked text loses the fixed advance instead. A span other than 1 or 2
    // leaves slot null, so nothing is replaced.
    if (span && !marked)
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
            // There is one cached font per weight and span. It is made again only when the run's
            // font differs from the cached one in name or size.
            if (!*slot || !isFontEqualTo(**slot, *font))
                *slot = FontMetrics::fontByApplyingAdvance(*font, width);
            replacement = **slot;
        }
    }
    else if (marked)
        replacement = FontMetrics::fontByRemovingAdvance(*font);
    // No change is reported as nullopt, so the caller keeps the id it had rather than interning an
    // equal dictionary.
    if (!replacement || *replacement == *font)
        return std::nullopt;
    Attributes copy = attributes;
    copy.insert_or_assign(std::string(NSFontAttributeName), *replacement);
    return copy;
}

AttributeId VavuDudStorage::substitute(AttributeId id, TextRange range)
{
    // Every text edit asks, mostly for an id already worked out, with no marked text: answered without
    // setting up for the rest.
    if (const AttributeId known = knownSubstitute(id); known != UnknownId)
        return known;
    return substituteAnew(id, range);
}

AttributeId VavuDudStorage::substituteAnew(AttributeId id, TextRange range)
{
    // Marked text is substituted afresh each time and never memoized, because the same id
    // substitutes differently outside the marked range.
    if (isRangeInMarkedTextRange(range))
    {
        auto changed = substituted(attributes(id), true);
        return changed ? intern(std::move(*changed)) : id;
    }
    // The memo is checked first so that the indexes below refer to the current table.
    checkMemos();
    // The memo grows up to the id, with UnknownId in every new slot.
    if (id >= substitutedIds_.size())
        substitutedIds_.resize(id + 1, UnknownId);
    if (substitutedIds_[id] == UnknownId)
    {
        auto changed = substituted(attributes(id), false);
        const AttributeId result = changed ? intern(std::move(*changed)) : id;
        if (id >= substitutedIds_.size())
            substitutedIds_.resize(id + 1, UnknownId);
        substitutedIds_[id] = result;
        // A substituted dictionary substitutes to itself.
        if (result >= substitutedIds_.size())
            substitutedIds_.resize(result + 1, UnknownId);
        substitutedIds_[result] = result;
    }
    return substitutedIds_[id];
}

void VavuDudStorage::replaceCharacters(TextRange range, std::u16string_view text, RunKind kind)
{
    const AttributeId id = runId(kind);
    // Text written over as much text of its own dictionary, the commonest edit of a full-screen program,
    // changes no run: made here, with the substitution's known answer and the general replacement's
    // notices.
    if (range.length > 0 && range.length == static_cast<std::int64_t>(text.size()))
        if (const AttributeId stored = knownSubstitute(id);
            stored != UnknownId && overwriteInRun(range, text, stored))
        {
            // Both notices carry a change in length of 0, and the characters' notice goes first.
            didEdit(true, range, 0);
            didEdit(false, range, 0);
            return;
        }
    // Any other length, an empty range, an id with no known substitute or a failed in-run
    // overwrite ends here, given the unsubstituted run id.
    AttributedString::replaceCharacters(range, text, id);
}

void VavuDudStorage::markWide(TextRange range)
{
    // An empty range changes nothing and leaves the memos unchecked.
    if (range.length == 0)
        return;
    checkMemos();
    // The member vector is reused between calls, so marking a wide character does not need a fresh
    // vector each time.
    std::vector<std::pair<AttributeId, TextRange>>& changes = wideChanges_;
    changes.clear();
    std::int64_t position = range.location;
    // Runs are walked first and written afterwards, so setAttributes never splits a run the walk
    // is still reading. Each step clips the run to the range: range {10,5} over run {8,4} gives
    // {10,2}, and the walk goes on at 12.
    while (position < range.end())
    {
        TextRange run;
        const AttributeId source = attributeIdAt(position, &run);
        const TextRange clipped{position, std::min(run.end(), range.end()) - position};
        if (source >= wideIds_.size())
            wideIds_.resize(source + 1, UnknownId);
        // Each source dictionary is widened once per table generation: its copy with span 2 is
        // interned and remembered by source id.
        if (wideIds_[source] == UnknownId)
        {
            Attributes wide = attributes(source);
            wide.insert_or_assign(std::string(VavuDudSpanAttribute), std::int64_t{2});
            const AttributeId result = intern(std::move(wide));
            if (source >= wideIds_.size())
                wideIds_.resize(source + 1, UnknownId);
            wideIds_[source] = result;
        }
        changes.emplace_back(wideIds_[source], clipped);
        position = clipped.end();
    }
    for (auto& [id, run] : changes)
        setAttributes(id, run);
}

void VavuDudStorage::markNarrow(TextRange range)
{
    // Works as markWide does, but with span 1 and with no memo or reused vector, so each run's
    // narrow dictionary is interned afresh.
    std::vector<std::pair<AttributeId, TextRange>> changes;
    for (std::int64_t position = range.location; position < range.end();)
    {
        TextRange run;
        const AttributeId source = attributeIdAt(position, &run);
        const TextRange clipped{position, std::min(run.end(), range.end()) - position};
        Attributes narrow = attributes(source);
        narrow.insert_or_assign(std::string(VavuDudSpanAttribute), std::int64_t{1});
        changes.emplace_back(intern(std::move(narrow)), clipped);
        position = clipped.end();
    }
    for (auto& [id, run] : changes)
        setAttributes(id, run);
}

void VavuDudStorage::markHeldIds(std::vector<bool>& live) const
{
    // The current id of each run kind stays live for the collector even where no text uses it yet,
    // since the next write takes it.
    for (AttributeId id : runIds_)
        live[id] = true;
}

void VavuDudStorage::useRunId(RunKind kind, AttributeId id)
{
    AttributeId& slot = runIds_[static_cast<std::size_t>(kind)];
    // Only a change in a derived kind's id moves the revision; a new text id alone does not. That
    // lets updateRunAttributes skip deriving when its inputs and this revision are as they were.
    if (kind != RunKind::text && id != slot)
        ++derivedRevision_;
    slot = id;
}

void VavuDudStorage::setRunId(RunKind kind, Attributes attributes)
{
    useRunId(kind, intern(std::move(attributes)));
}

void VavuDudStorage::updateTextAttributes(const Attributes& attributes)
{
    setRunId(RunKind::text, attributes);
}
void VavuDudStorage::updateTabularAttributes(Attributes attributes)
{
    setRunId(RunKind::tabular, std::move(attributes));
}
void VavuDudStorage::updatePaddingAttributes(Attributes attributes)
{
    setRunId(RunKind::padding, std::move(attributes));
}
void VavuDudStorage::updateNewlineAttributes(Attributes attributes)
{
    setRunId(RunKind::newline, std::move(attributes));
}
void VavuDudStorage::updateVoidAttributes(Attributes attributes)
{
    setRunId(RunKind::void_, std::move(attributes));
}

// Builds a detached string in the kind's current dictionary; the storage itself is left unchanged.
AttributedString VavuDudStorage::runString(std::u16string_view text, RunKind kind) const
{
    return stringWithAttributes(text, runId(kind));
}

AttributedString VavuDudStorage::textAttributedString(std::u16string_view text) const
{
    return runString(text, RunKind::text);
}
AttributedString VavuDudStorage::tabularAttributedString(std::u16string_view text) const
{
    return runString(text, RunKind::tabular);
}
AttributedString VavuDudStorage::paddingAttributedString(std::u16string_view text) const
{
    return runString(text, RunKind::padding);
}
AttributedString VavuDudStorage::newlineAttributedString(std::u16string_view text) const
{
    return runString(text, RunKind::newline);
}
AttributedString VavuDudStorage::voidAttributedString(std::u16string_view text) const
{
    return runString(text, RunKind::void_);
}

void VavuDudStorage::resetNewlineBackground(TextRange range, bool keepStyles)
{
    // The colour with its palette index, as a line end made in this rendition has them: blanks later
    // padded before it copy both, and a new palette recolours it.
    const Attributes& source = keepStyles ? textRunAttributes() : paddingRunAttributes();
    // A background or index missing from the source is removed from the range, not left as it was.
    if (auto background = attribute<Color>(source, NSBackgroundColorAttributeName))
        addAttribute(NSBackgroundColorAttributeName, *background, range);
    else
        removeAttribute(NSBackgroundColorAttributeName, range);
    if (auto index = attribute<std::int64_t>(source, VavuDudBackgroundColorIndexAttribute))
        addAttribute(VavuDudBackgroundColorIndexAttribute, *index, range);
    else
        removeAttribute(VavuDudBackgroundColorIndexAttribute, range);
}

void VavuDudStorage::copyBaseFrom(const VavuDudStorage& other)
{
    // The attributed text is assigned first, then the fonts, run ids and inverse flag. The id
    // memos are dropped rather than copied. The revision moves on, so the next updateRunAttributes
    // derives afresh instead of skipping.
    static_cast<AttributedString&>(*this) = static_cast<const AttributedString&>(other);
    advance_ = other.advance_;
    isCurrentInverse_ = other.isCurrentInverse_;
    cachedRegularNormalSpanFont_ = other.cachedRegularNormalSpanFont_;
    cachedRegularWideSpanFont_ = other.cachedRegularWideSpanFont_;
    cachedBoldNormalSpanFont_ = other.cachedBoldNormalSpanFont_;
    cachedBoldWideSpanFont_ = other.cachedBoldWideSpanFont_;
    runIds_ = other.runIds_;
    substitutedIds_.clear();
    wideIds_.clear();
    ++derivedRevision_;
}

// ---- Storage ----

namespace
{
Attributes initialTextAttributes()
{
    // Text starts with a span of one cell and wraps at any character.
    Attributes attributes;
    attributes.emplace(VavuDudSpanAttribute, std::int64_t{1});
    attributes.emplace(NSParagraphStyleAttributeName, ParagraphStyle{LineBreakMode::charWrapping});
    return attributes;
}

// The dictionary of blanks (voids, padding, tab fills) or of a line end, which are made from the
// rendition's colours alone and draw no text.
bool isBlankRun(const Attributes& attributes)
{
    // A dictionary without the span key counts as blank. Newline dictionaries are made that way,
    // since updateRunAttributes erases the key from them.
    return attributeIsTrue(attributes, VavuDudTabularAttribute) ||
           attributeIsTrue(attributes, VavuDudPaddingAttribute) ||
           attributeIsTrue(attributes, VavuDudVoidAttribute) || !attributes.contains(VavuDudSpanAttribute);
}

void setOrRemove(Attributes& attributes, std::string_view key, const std::optional<AttributeValue>& value)
{
    // A missing value removes the key, so no stale value stays behind.
    if (value)
        attributes.insert_or_assign(std::string(key), *value);
    else
        attributes.erase(std::string(key));
}

void copyIfPresent(Attributes& to, const Attributes& from, std::string_view key)
{
    // Only keys present in from are copied; a key absent there is left as it is in to, not
    // removed.
    if (auto it = from.find(key); it != from.end())
        to.insert_or_assign(it->first, it->second);
}

// The colour of explicitly chosen text standing on the scene colour must stand out from it.
bool contrastRuleHolds(const Attributes& attributes, bool inverse)
{
    // Hidden text is drawn clear, so there is nothing to adjust. Otherwise the rule holds only
    // when the colour drawn as text has a palette index and the one behind it falls back to the
    // scene. Inverse swaps which index plays which part, so the test turns round.
    if (attributeIsTrue(attributes, VavuDudInvisibleAttribute))
        return false;
    const bool fg = attributes.contains(VavuDudForegroundColorIndexAttribute);
    const bool bg = attributes.contains(VavuDudBackgroundColorIndexAttribute);
    return inverse ? (!fg && bg) : (fg && !bg);
}

Shadow bookmarkShadow(const Color& foreground)
{
    // The shadow is black or white according to the text's own colour, taken before the bookmark
    // shades replace it.
    return Shadow{0.5, 0.5, -0.5, colors::contrastingBlackOrWhite(foreground)};
}
} // namespace

// Does none of the full constructor's font, colour or line-end set-up; clone fills in what a copy
// needs.
Storage::Storage()
    : textFont("System", 12), textBoldFont("System", 12),
      textAttributes_(std::make_shared<const Attributes>(initialTextAttributes())), metrics_(fontMetrics())
{
}

Storage::Storage(const Font& font, const Color& text, const Color& textBold, const Color& scene,
                 std::vector<Color> palette, bool thinStrokes)
    : textFont(font), useThinStrokes(thinStrokes), textColor(text), textBoldColor(textBold),
      sceneColor(scene), colorPalette(std::move(palette)),
      textAttributes_(std::make_shared<const Attributes>(initialTextAttributes())), metrics_(fontMetrics())
{
    // The bold face and advance come first: setFontKeys picks between the two fonts, and span
    // fonts take their width from the advance.
    textBoldFont = metrics_->boldVariant(font);
    setAdvance(metrics_->fixedAdvanceSize(font).width);
    updateFontAttributes();
    updateColorAttributes();
    // The text begins as a single line end in the newline dictionary that the colour update has
    // just derived.
    append(newlineAttributedString(u"\n"));
}

std::unique_ptr<Storage> Storage::clone() const
{
    auto copy = std::make_unique<Storage>();
    copy->copyBaseFrom(*this);
    // The copy still has the default font. Setting the real one and handing changeFont the default
    // makes it see a change, and rederive the copied runs, whenever this storage uses another
    // font; with the same font it returns at once.
    const Font previous = copy->textFont;
    copy->textFont = textFont;
    copy->changeFont(previous);
    copy->textBoldFont = metrics_->boldVariant(textFont);
    copy->textColor = textColor;
    copy->textBoldColor = textBoldColor;
    copy->sceneColor = sceneColor;
    copy->colorPalette = colorPalette;
    copy->useThinStrokes = useThinStrokes;
    // Clears the renditions and rewrites strokes for the copied thin-stroke setting.
    copy->reapplyAttributes();
    return copy;
}

Attributes& Storage::editTextAttributes()
{
    // Shared with the rendition memo: copy before writing.
    if (textAttributes_.use_count() > 1)
        textAttributes_ = std::make_shared<const Attributes>(*textAttributes_);
    // After any edit the current attributes no longer match the memoized rendition, so the next
    // setRendition with the same key cannot return early.
    currentRendition_.reset();
    return const_cast<Attributes&>(*textAttributes_);
}

void Storage::setTextAttribute(std::string_view key, AttributeValue value)
{
    editTextAttributes().insert_or_assign(std::string(key), std::move(value));
}

void Storage::removeTextAttribute(std::string_view key) { editTextAttributes().erase(std::string(key)); }

std::optional<double> Storage::strokeWidth(bool bold) const
{
    // Bold drawn in the regular face gets a heavier stroke: -2.0 with thin strokes, -2.5 without.
    // Other text gets -0.8 with thin strokes and no stroke key otherwise. Example: with no
    // distinct bold face and thin strokes, bold text gives -2.0 and regular text -0.8.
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
    setFontKeys();
    updateRunAttributes();
}

void Storage::setStrokeKey(Attributes& attributes) const
{
    const auto width = strokeWidth(attributeIsTrue(attributes, VavuDudBoldAttribute));
    setOrRemove(attributes, NSStrokeWidthAttributeName,
                width ? std::optional<AttributeValue>(*width) : std::nullopt);
}

void Storage::setFontKeys()
{
    Attributes& attributes = editTextAttributes();
    setStrokeKey(attributes);
    attributes.insert_or_assign(std::string(NSFontAttributeName),
                                attributeIsTrue(attributes, VavuDudBoldAttribute) ? textBoldFont : textFont);
}

void Storage::updateColorAttributes()
{
    setColorKeys();
    updateRunAttributes();
}

void Storage::setColorKeys()
{
    Attributes& attributes = editTextAttributes();
    const bool bold = attributeIsTrue(attributes, VavuDudBoldAttribute);
    // The bold colour applies only outside inverse; a colour the engine chose overrides both.
    Color foreground =
        engineTextColor ? *engineTextColor : (bold && !isCurrentInverse() ? textBoldColor : textColor);
    std::optional<Color> background = engineBackgroundColor;
    // Inverse swaps the two colours. Where there is no background of its own, the text colour
    // becomes the background and the scene colour becomes the text.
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
    // Faint, hidden, contrast and bookmark are applied in this order to the colour after
    // inversion, so a faint inverse cell halves the alpha of whatever is drawn as text.
    if (attributeIsTrue(attributes, VavuDudFaintAttribute))
        foreground = colors::withAlpha(foreground, 0.5);
    if (attributeIsTrue(attributes, VavuDudInvisibleAttribute))
        foreground = colors::clear();
    if (contrastRuleHolds(attributes, isCurrentInverse()))
        foreground = colors::adjustedForContrast(foreground, background.value_or(sceneColor));
    // Bookmarked text replaces both colours with shades of what stands behind it, and adds a
    // shadow taken from the colour the text would otherwise have had.
    if (attributeIsTrue(attributes, VavuDudBookmarkAttribute))
    {
        attributes.insert_or_assign(std::string(NSShadowAttributeName), bookmarkShadow(foreground));
        const Color reference = background.value_or(sceneColor);
        foreground = colors::bookmarkTextShade(reference);
        background = colors::bookmarkBackgroundShade(reference);
    }
    else
        attributes.erase(std::string(NSShadowAttributeName));
    // Foreground and stroke always share one colour.
    setOrRemove(attributes, NSBackgroundColorAttributeName,
                background ? std::optional<AttributeValue>(*background) : std::nullopt);
    attributes.insert_or_assign(std::string(NSForegroundColorAttributeName), foreground);
    attributes.insert_or_assign(std::string(NSStrokeColorAttributeName), foreground);
}

void Storage::updateRunAttributes()
{
    // The memoized rendition key is dropped; setRendition sets it again after this returns.
    currentRendition_.reset();
    const Attributes& attributes = *textAttributes_;
    updateTextAttributes(attributes);

    // The other kinds depend on few inputs, which a change of styles alone leaves as they are.
    const auto value = [&](std::string_view key) -> std::optional<AttributeValue> {
        auto it = attributes.find(key);
        return it == attributes.end() ? std::nullopt : std::optional<AttributeValue>(it->second);
    };
    // These are all the inputs the four derived kinds read. When they and the derived revision are
    // unchanged, the dictionaries already in force are still right, and only the text id above was
    // updated.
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

    // Every derived kind shares the span, the plain font and the palette indexes, which let
    // recolor find their colours again.
    Attributes base;
    base.emplace(VavuDudSpanAttribute, std::int64_t{1});
    base.emplace(NSFontAttributeName, textFont);
    copyIfPresent(base, attributes, VavuDudForegroundColorIndexAttribute);
    copyIfPresent(base, attributes, VavuDudBackgroundColorIndexAttribute);

    // Tab fills keep the text's resolved colours, inverse and bookmark shade included.
    Attributes tabular = base;
    tabular.insert_or_assign(std::string(VavuDudTabularAttribute), true);
    copyIfPresent(tabular, attributes, NSBackgroundColorAttributeName);
    copyIfPresent(tabular, attributes, NSForegroundColorAttributeName);
    copyIfPresent(tabular, attributes, NSStrokeColorAttributeName);
    updateTabularAttributes(std::move(tabular));

    // Blank space in the rendition's raw colours: no inverse, faint, bold colour or bookmark.
    Attributes raw = base;
    // Without an engine background the key is left out, and the scene shows through.
    if (engineBackgroundColor)
        raw.insert_or_assign(std::string(NSBackgroundColorAttributeName), *engineBackgroundColor);
    const Color foreground = engineTextColor.value_or(textColor);
    raw.insert_or_assign(std::string(NSForegroundColorAttributeName), foreground);
    raw.insert_or_assign(std::string(NSStrokeColorAttributeName), foreground);

    // Voids have no background of their own, nor its palette index: a new palette or theme would
    // otherwise paint them in the rendition that was in force when they were put in, which depends on
    // whether a chunk's end had put them in before. Before a coloured line end they take its colour.
    Attributes voidRun = raw;
    voidRun.insert_or_assign(std::string(VavuDudVoidAttribute), true);
    voidRun.erase(std::string(NSBackgroundColorAttributeName));
    voidRun.erase(std::string(VavuDudBackgroundColorIndexAttribute));
    updateVoidAttributes(std::move(voidRun));

    Attributes padding = raw;
    padding.insert_or_assign(std::string(VavuDudPaddingAttribute), true);
    updatePaddingAttributes(std::move(padding));

    // Line ends take the raw colours with no span key, which is what makes isBlankRun treat them
    // as blanks.
    Attributes newline = std::move(raw);
    newline.erase(std::string(VavuDudSpanAttribute));
    updateNewlineAttributes(std::move(newline));
    // Recorded last, because the update calls above move the revision whenever an id changed.
    lastDerivedRevision_ = derivedRevision();
}

std::size_t Storage::RenditionKeyHash::operator()(const RenditionKey& key) const
{
    // The styles seed the hash. Each colour then adds its palette index plus two and, for a direct
    // colour, its components. Example: index 0 adds 2, and a missing index adds 1, the same as an
    // index of -1.
    std::size_t h = static_cast<std::size_t>(key.styles);
    const auto add = [&](const Rendition& rendition) {
        h = h * 1000003 + static_cast<std::size_t>(rendition.index.value_or(-1) + 2);
        if (rendition.color)
            for (double component : rendition.color->components())
                h = h * 1000003 + std::hash<double>{}(component);
    };
    add(key.foreground);
    add(key.background);
    return h;
}

void Storage::setStyleKeys(TextStyles styles)
{
    // Each style bit sets or removes one key, so turning a style off leaves no trace of it in the
    // dictionary.
    static constexpr std::pair<TextStyles, std::string_view> StyleOrder[] = {
        {TextStyles::inverse, VavuDudInverseAttribute},
        {TextStyles::bold, VavuDudBoldAttribute},
        {TextStyles::italic, VavuDudItalicAttribute},
        {TextStyles::underline, NSUnderlineStyleAttributeName},
        {TextStyles::blink, VavuDudBlinkAttribute},
        {TextStyles::faint, VavuDudFaintAttribute},
        {TextStyles::hidden, VavuDudInvisibleAttribute},
        {TextStyles::strikethrough, NSStrikethroughStyleAttributeName},
        {TextStyles::bookmark, VavuDudBookmarkAttribute},
    };
    Attributes& attributes = editTextAttributes();
    for (const auto& [bit, key] : StyleOrder)
    {
        // Underline and strikethrough take the integer 1 as their value; the other styles take
        // true.
        const bool lineStyle =
            key == NSUnderlineStyleAttributeName || key == NSStrikethroughStyleAttributeName;
        if (contains(styles, bit))
            attributes.insert_or_assign(std::string(key),
                                        lineStyle ? AttributeValue(std::int64_t{1}) : AttributeValue(true));
        else
            attributes.erase(std::string(key));
    }
    // Kept apart from the keys, because setColorKeys reads it to decide whether to invert.
    setIsCurrentInverse(contains(styles, TextStyles::inverse));
}

void Storage::setRenditionKeys(TextStyles styles, const Rendition& foreground, const Rendition& background)
{
    // Order matters: setFontKeys reads the bold key that setStyleKeys writes, and setColorKeys
    // reads bold, inverse and both chosen colours.
    setStyleKeys(styles);
    setFontKeys();
    chooseColor(foreground, engineTextColor, VavuDudForegroundColorIndexAttribute);
    chooseColor(background, engineBackgroundColor, VavuDudBackgroundColorIndexAttribute);
    setColorKeys();
}

void Storage::setRendition(TextStyles styles, const Rendition& foreground, const Rendition& background)
{
    RenditionKey key{styles, foreground, background};
    // The same rendition as the one already in force changes nothing.
    if (currentRendition_ && *currentRendition_ == key)
        return;
    if (auto it = renditions_.find(key); it != renditions_.end())
    {
        // A memoized rendition restores the shared text dictionary, not a copy; the next edit
        // copies it first through editTextAttributes.
        RenditionRuns& runs = it->second;
        textAttributes_ = runs.text;
        engineTextColor = runs.engineText;
        engineBackgroundColor = runs.engineBackground;
        setIsCurrentInverse(contains(styles, TextStyles::inverse));
        if (!runs.derived)
        {
            // Worked out for its text alone (textRunId): the other kinds are derived now that it is in force.
            updateRunAttributes();
            for (std::size_t kind = 0; kind < runs.ids.size(); ++kind)
                runs.ids[kind] = runId(static_cast<RunKind>(kind));
            runs.derived = true;
            currentRendition_ = key;
            return;
        }
        for (std::size_t kind = 0; kind < runs.ids.size(); ++kind)
            useRunId(static_cast<RunKind>(kind), runs.ids[kind]);
        // The stored ids were put in force directly, so lastRunInputs_ no longer describes them.
        // Resetting it makes the next updateRunAttributes derive instead of skipping.
        lastRunInputs_.reset();
        currentRendition_ = key;
        return;
    }
    // What the styles, foreground and background updates would make one after the other, with the run
    // dictionaries derived once at the end: each step's keys depend on none that a later step sets, and
    // what a step derives the next one replaces.
    setRenditionKeys(styles, foreground, background);
    updateRunAttributes();
    // A theme's worth of renditions is small; a host cycling through direct colours starts afresh.
    if (renditions_.size() >= 4096)
        clearRenditions();
    // Taken after updateRunAttributes, so each kind's id is the one this rendition derives.
    std::array<AttributeId, 5> ids{};
    for (std::size_t kind = 0; kind < ids.size(); ++kind)
        ids[kind] = runId(static_cast<RunKind>(kind));
    renditions_.emplace(key,
                        RenditionRuns{textAttributes_, engineTextColor, engineBackgroundColor, ids, true});
    currentRendition_ = key;
}

AttributeId Storage::textRunId(TextStyles styles, const Rendition& foreground, const Rendition& background)
{
    RenditionKey key{styles, foreground, background};
    // A known key answers with its text id, whether or not its other kinds have been derived.
    if (auto it = renditions_.find(key); it != renditions_.end())
        return it->second.ids[static_cast<std::size_t>(RunKind::text)];
    // The text dictionary alone, made as setRendition makes it and the current attributes left as they
    // were: most renditions of a batch's text are never put in force, and deriving the other four kinds'
    // dictionaries for each (a new one per cell in direct colours) cost far more than the text itself.
    const std::shared_ptr<const Attributes> savedAttributes = textAttributes_;
    // Everything setRenditionKeys changes is saved and later restored, so the rendition in force
    // and its run ids stay as they were.
    const std::optional<Color> savedText = engineTextColor, savedBackground = engineBackgroundColor;
    const bool savedInverse = isCurrentInverse();
    const std::optional<RenditionKey> savedRendition = currentRendition_;
    setRenditionKeys(styles, foreground, background);
    if (renditions_.size() >= 4096)
        clearRenditions();
    // Stored as not derived, with only the text slot filled. setRendition derives the rest when
    // the key first comes into force, and meanwhile markHeldIds keeps only the text id live.
    RenditionRuns runs{textAttributes_, engineTextColor, engineBackgroundColor, {}, false};
    const AttributeId id = intern(textAttributes_);
    runs.ids[static_cast<std::size_t>(RunKind::text)] = id;
    renditions_.emplace(key, std::move(runs));
    textAttributes_ = savedAttributes;
    engineTextColor = savedText;
    engineBackgroundColor = savedBackground;
    setIsCurrentInverse(savedInverse);
    currentRendition_ = savedRendition;
    return id;
}

// Also remembers the answer under packed, the caller's 64-bit encoding of the rendition, so
// knownTextRunId can answer later without building a key.
AttributeId Storage::textRunId(std::uint64_t packed, TextStyles styles, const Rendition& foreground,
                               const Rendition& background)
{
    const AttributeId id = textRunId(styles, foreground, background);
    // Only an answer that renditions_ holds stays the answer until they are worked out afresh: one made
    // from the current attributes alone may change with them.
    const auto it = renditions_.find(RenditionKey{styles, foreground, background});
    if (it == renditions_.end() || it->second.ids[static_cast<std::size_t>(RunKind::text)] != id)
        return id;
    // The table doubles, to 64 slots at least, before an insert would fill more than half of it.
    // With 64 slots and 32 entries, 2*33 = 66 > 64, so it grows to 128 and every used entry is
    // inserted again. The size stays a power of two, which the mask and the slot hash rely on.
    if (2 * (packedRunIdCount_ + 1) > packedRunIds_.size())
    {
        std::vector<PackedRunId> old(std::max<std::size_t>(64, 2 * packedRunIds_.size()));
        old.swap(packedRunIds_);
        packedRunIdCount_ = 0;
        for (const PackedRunId& entry : old)
            if (entry.used)
                rememberTextRunId(entry.packed, entry.id);
    }
    rememberTextRunId(packed, id);
    return id;
}

void Storage::rememberTextRunId(std::uint64_t packed, AttributeId id)
{
    const std::size_t mask = packedRunIds_.size() - 1;
    std::size_t i = packedRunIdSlot(packed);
    // Linear probing stops either at the packed key itself, which is overwritten, or at the first
    // empty slot, which counts as a new entry.
    while (packedRunIds_[i].used && packedRunIds_[i].packed != packed)
        i = (i + 1) & mask;
    if (!packedRunIds_[i].used)
        ++packedRunIdCount_;
    packedRunIds_[i] = {packed, id, true};
}

std::optional<AttributeId> Storage::knownTextRunId(std::uint64_t packed) const
{
    // Nothing has been cached yet, and the slot hash needs a table that is not empty.
    if (packedRunIds_.empty())
        return std::nullopt;
    // At most half full: the search always meets an empty slot.
    const std::size_t mask = packedRunIds_.size() - 1;
    for (std::size_t i = packedRunIdSlot(packed);; i = (i + 1) & mask)
    {
        const PackedRunId& slot = packedRunIds_[i];
        if (!slot.used)
            return std::nullopt;
        if (slot.packed == packed)
            return slot.id;
    }
}

std::size_t Storage::packedRunIdSlot(std::uint64_t packed) const
{
    // Multiplicative hashing: the top bits depend on every bit of the key, so renditions that differ in
    // any colour or style spread over the slots.
    const int bits = std::countr_zero(packedRunIds_.size());
    return static_cast<std::size_t>((packed * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

void Storage::clearRenditions()
{
    // The packed cache holds only ids that renditions_ vouched for, so it is cleared along with
    // it.
    renditions_.clear();
    packedRunIds_.clear();
    packedRunIdCount_ = 0;
}

void Storage::setColorPalette(std::vector<Color> palette)
{
    // Palette indexes were resolved to colours when each rendition was made, so all memoized
    // renditions are dropped. The current attributes and existing text keep the colours they have
    // until they are set again.
    colorPalette = std::move(palette);
    clearRenditions();
    currentRendition_.reset();
}

void Storage::changeThemeColors(const Color& text, const Color& bold, const Color& scene,
                                std::vector<Color> palette)
{
    // The current attributes are recoloured first, then every run of the text through recolor with
    // the same new colours.
    textColor = text;
    textBoldColor = bold;
    sceneColor = scene;
    colorPalette = std::move(palette);
    clearRenditions();
    updateColorAttributes();
    recolor(textColor, textBoldColor, sceneColor, colorPalette);
}

void Storage::markHeldIds(std::vector<bool>& live) const
{
    VavuDudStorage::markHeldIds(live);
    for (const auto& [key, runs] : renditions_)
    {
        // A rendition not yet derived holds only a text id. Its other slots are zero and must not
        // keep id 0 alive.
        if (!runs.derived)
        {
            live[runs.ids[static_cast<std::size_t>(RunKind::text)]] = true;
            continue;
        }
        for (AttributeId id : runs.ids)
            live[id] = true;
    }
}

void Storage::changeFont(const Font& previous)
{
    // The same font keeps everything, memos included.
    if (textFont == previous)
        return;
    clearRenditions();
    textBoldFont = metrics_->boldVariant(textFont);
    setAdvance(metrics_->fixedAdvanceSize(textFont).width);
    updateFontAttributes();
    // Existing runs get the new face by weight. Blank runs go through too and get the plain font,
    // since they carry no bold key.
    rederive([&](const Attributes& attributes) -> std::optional<Attributes> {
        Attributes changed = attributes;
        const bool bold = attributeIsTrue(attributes, VavuDudBoldAttribute);
        changed.insert_or_assign(std::string(NSFontAttributeName), bold ? textBoldFont : textFont);
        // Bold drawn with a stroke or in a bold face of the font's own: the new font may have one
        // where the old had none, or lose it. Other text's stroke does not depend on the font.
        if (bold)
            setStrokeKey(changed);
        return changed;
    });
}

void Storage::reapplyAttributes()
{
    // Every memoized rendition was made with the old stroke setting, so both memos are dropped.
    clearRenditions();
    currentRendition_.reset();
    // The current attributes too: text written next in the same rendition takes them as they are.
    updateFontAttributes();
    rederive([&](const Attributes& attributes) -> std::optional<Attributes> {
        // Blanks, padding, tab fills and line ends draw no text: their dictionaries, derived without a
        // stroke, stay as a terminal made with the new setting has them.
        if (isBlankRun(attributes))
            return std::nullopt;
        Attributes changed = attributes;
        setStrokeKey(changed);
        // A dictionary with an unchanged stroke reports nullopt, meaning no change.
        if (changed == attributes)
            return std::nullopt;
        return changed;
    });
}

void Storage::applyRendition(const Rendition& rendition, std::optional<Color>& color,
                             std::string_view indexKey)
{
    chooseColor(rendition, color, indexKey);
    // Rebuilds the colour keys and derives every run kind on each call, whereas setRendition sets
    // the same keys and derives only once per rendition.
    updateColorAttributes();
}

void Storage::chooseColor(const Rendition& rendition, std::optional<Color>& color, std::string_view indexKey)
{
    Attributes& attributes = editTextAttributes();
    // A direct colour wins over an index; its index key holds the index given with it, or -1. Only
    // an index alone resolves through the palette, where an index outside it makes at() throw
    // std::out_of_range. With neither, both the colour and the key are removed.
    if (rendition.color)
    {
        color = rendition.color;
        // -1 marks a colour given directly.
        attributes.insert_or_assign(std::string(indexKey), std::int64_t{rendition.index.value_or(-1)});
    }
    else if (rendition.index)
    {
        color = colorPalette.at(static_cast<std::size_t>(*rendition.index));
        attributes.insert_or_assign(std::string(indexKey), std::int64_t{*rendition.index});
    }
    else
    {
        color.reset();
        attributes.erase(std::string(indexKey));
    }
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
    // An index outside the new palette, including -1 for a direct colour, gives no colour, and the
    // stored colour is used instead.
    const auto paletteColor = [&](std::optional<std::int64_t> index) -> std::optional<Color> {
        if (index && *index >= 0 && *index < static_cast<std::int64_t>(palette.size()))
            return palette[static_cast<std::size_t>(*index)];
        return std::nullopt;
    };
    rederive([&](const Attributes& run) -> std::optional<Attributes> {
        const bool isBold = attributeIsTrue(run, VavuDudBoldAttribute);
        const bool inverse = attributeIsTrue(run, VavuDudInverseAttribute);
        const auto fgIndex = attribute<std::int64_t>(run, VavuDudForegroundColorIndexAttribute);
        const auto bgIndex = attribute<std::int64_t>(run, VavuDudBackgroundColorIndexAttribute);

        // Without a foreground index, the theme's text or bold colour applies, bold only outside
        // inverse. With -1 or an index past the palette, the colour already stored stays, or the
        // text colour if none was stored.
        Color foreground = text;
        if (!fgIndex)
            foreground = isBold && !inverse ? bold : text;
        else if (auto c = paletteColor(fgIndex))
            foreground = *c;
        else
            foreground = attribute<Color>(run, NSForegroundColorAttributeName).value_or(text);

        // background0 is the background before inversion. Only a run with a background index has
        // one, taken from the palette or from the stored colour.
        std::optional<Color> background0;
        if (bgIndex)
        {
            if (auto c = paletteColor(bgIndex))
                background0 = *c;
            else
                background0 = attribute<Color>(run, NSBackgroundColorAttributeName);
        }
        std::optional<Color> background = background0;
        // The inversion matches setColorKeys: the text colour goes behind, and the old background,
        // or the scene where there was none, becomes the text.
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
        // Tab fills take the final background, inverse and bookmark included. Other blanks and
        // line ends take only the raw background and keep their other colours. Text runs get
        // background, foreground and stroke.
        if (attributeIsTrue(run, VavuDudTabularAttribute))
        {
            if (background)
                added.emplace(NSBackgroundColorAttributeName, *background);
        }
        else if (isBlankRun(run))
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
        // A run with nothing to set, such as a blank without a background index, stays as it is.
        if (added.empty())
            return std::nullopt;
        Attributes changed = run;
        for (auto& [key, value] : added)
            changed.insert_or_assign(key, value);
        if (changed == run)
            return std::nullopt;
        return changed;
    });
}

} // namespace vavudud
