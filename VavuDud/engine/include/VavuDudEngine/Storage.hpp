#pragma once
// The text storage of one screen buffer (scrollback and screen) and the attributes that mark cells.
//
// VavuDudStorage holds the text, makes every glyph advance one cell (two for a wide character) by
// giving every run a fixed-advance font, and hands out the prepared run kinds (text, tabular, padding,
// void, newline). Storage keeps the current attributes that the engine's next text will carry, derives
// the run dictionaries from them and re-applies fonts, strokes and colours over the whole text.
//
// Main thread only: the engine records its edits as closures that the terminal replays on the main
// queue between beginEditing and endEditing.

#include <VavuDudEngine/AttributedString.hpp>
#include <VavuDudEngine/Color.hpp>
#include <VavuDudEngine/Font.hpp>
#include <VavuDudEngine/Types.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vavudud
{

// Terminal text attribute keys; each key's value is its own name.
inline constexpr std::string_view VavuDudSpanAttribute = "VavuDudSpanAttribute";
inline constexpr std::string_view VavuDudForegroundColorIndexAttribute =
    "VavuDudForegroundColorIndexAttribute";
inline constexpr std::string_view VavuDudBackgroundColorIndexAttribute =
    "VavuDudBackgroundColorIndexAttribute";
inline constexpr std::string_view VavuDudBoldAttribute = "VavuDudBoldAttribute";
inline constexpr std::string_view VavuDudFaintAttribute = "VavuDudFaintAttribute";
inline constexpr std::string_view VavuDudItalicAttribute = "VavuDudItalicAttribute";
inline constexpr std::string_view VavuDudBlinkAttribute = "VavuDudBlinkAttribute";
inline constexpr std::string_view VavuDudInverseAttribute = "VavuDudInverseAttribute";
inline constexpr std::string_view VavuDudInvisibleAttribute = "VavuDudInvisibleAttribute";
inline constexpr std::string_view VavuDudBookmarkAttribute = "VavuDudBookmarkAttribute";
inline constexpr std::string_view VavuDudTabularAttribute = "VavuDudTabularAttribute";
inline constexpr std::string_view VavuDudPaddingAttribute = "VavuDudPaddingAttribute";
inline constexpr std::string_view VavuDudVoidAttribute = "VavuDudVoidAttribute";
// Public but unused: nothing writes or reads it.
inline constexpr std::string_view VavuDudSpaceTypeAttribute = "VavuDudSpaceTypeAttribute";

// The text system's own keys.
inline constexpr std::string_view NSFontAttributeName = "NSFont";
inline constexpr std::string_view NSForegroundColorAttributeName = "NSColor";
inline constexpr std::string_view NSBackgroundColorAttributeName = "NSBackgroundColor";
inline constexpr std::string_view NSStrokeColorAttributeName = "NSStrokeColor";
inline constexpr std::string_view NSStrokeWidthAttributeName = "NSStrokeWidth";
inline constexpr std::string_view NSShadowAttributeName = "NSShadow";
inline constexpr std::string_view NSParagraphStyleAttributeName = "NSParagraphStyle";
inline constexpr std::string_view NSUnderlineStyleAttributeName = "NSUnderline";
inline constexpr std::string_view NSStrikethroughStyleAttributeName = "NSStrikethrough";

// Cells a character occupies: the value of VavuDudSpanAttribute.
enum class CharacterSpan : std::int64_t
{
    normal = 1,
    wide = 2,
};
std::optional<CharacterSpan> characterSpan(std::int64_t rawValue);

// A colour choice of the engine: a palette index, a direct colour, or neither (the theme's default).
struct Rendition
{
    std::optional<int> index;
    std::optional<Color> color;
    friend bool operator==(const Rendition&, const Rendition&) = default;
};

// The five kinds of runs the engine inserts, each with its dictionary prepared from the current
// attributes.
enum class RunKind : std::uint8_t
{
    text,
    tabular,
    padding,
    void_,
    newline,
};

class VavuDudStorage : public AttributedString
{
  public:
    enum EditMask : unsigned
    {
        editedAttributes = 1,
        editedCharacters = 2,
    };
    // Told of every edit as it happens, on the main thread (the layout side listens here).
    using EditObserver = std::function<void(unsigned mask, TextRange range, std::int64_t changeInLength)>;

    VavuDudStorage() = default;

    // Editing batches nest; layout is invalidated once, when the outermost one ends.
    void beginEditing() { ++editingDepth_; }
    void endEditing();
    [[nodiscard]] bool isEditing() const { return editingDepth_ > 0; }
    // Completed outermost batches.
    [[nodiscard]] std::uint64_t editingBatches() const { return batches_; }
    // The text as UTF-8.
    [[nodiscard]] std::string plainText() const;
    void setEditObserver(EditObserver observer) { observer_ = std::move(observer); }

    // Marked (input-method) text of the view showing this storage; none when nothing is composed.
    void setMarkedRangeProvider(std::function<std::optional<TextRange>()> provider)
    {
        markedRange_ = std::move(provider);
    }
    [[nodiscard]] bool isRangeInMarkedTextRange(TextRange range) const;
    static bool isFontEqualTo(const Font& a, const Font& b);

    void updateTextAttributes(const Attributes& attributes);
    void updateTabularAttributes(Attributes attributes);
    void updatePaddingAttributes(Attributes attributes);
    void updateNewlineAttributes(Attributes attributes);
    void updateVoidAttributes(Attributes attributes);

    // Strings over this storage's table: inserting them takes no dictionary work.
    [[nodiscard]] AttributedString textAttributedString(std::u16string_view text) const;
    [[nodiscard]] AttributedString tabularAttributedString(std::u16string_view text) const;
    [[nodiscard]] AttributedString paddingAttributedString(std::u16string_view text) const;
    [[nodiscard]] AttributedString newlineAttributedString(std::u16string_view text) const;
    [[nodiscard]] AttributedString voidAttributedString(std::u16string_view text) const;
    [[nodiscard]] const Attributes& textRunAttributes() const { return attributes(runId(RunKind::text)); }
    [[nodiscard]] const Attributes& tabularRunAttributes() const
    {
        return attributes(runId(RunKind::tabular));
    }
    [[nodiscard]] const Attributes& paddingRunAttributes() const
    {
        return attributes(runId(RunKind::padding));
    }
    [[nodiscard]] const Attributes& newlineRunAttributes() const
    {
        return attributes(runId(RunKind::newline));
    }
    [[nodiscard]] const Attributes& voidRunAttributes() const { return attributes(runId(RunKind::void_)); }
    // The prepared dictionary of a run kind, as an id of this storage's table.
    [[nodiscard]] AttributeId runId(RunKind kind) const { return runIds_[static_cast<std::size_t>(kind)]; }
    // Replaces `range` with `text` in the prepared run of `kind`.
    void replaceCharacters(TextRange range, std::u16string_view text, RunKind kind);
    using AttributedString::replaceCharacters;
    // Gives the characters of `range` span 2 (wide), keeping the rest of their attributes.
    void markWide(TextRange range);
    // Gives the characters of `range` span 1, keeping the rest of their attributes.
    void markNarrow(TextRange range);

    // Background of the text run kind (keepStyles) or of the padding kind, or none: on newlines.
    void resetNewlineBackground(TextRange range, bool keepStyles);

    [[nodiscard]] double advance() const { return advance_; }
    void setAdvance(double advance);
    [[nodiscard]] bool isCurrentInverse() const { return isCurrentInverse_; }
    void setIsCurrentInverse(bool inverse) { isCurrentInverse_ = inverse; }

  protected:
    void copyBaseFrom(const VavuDudStorage& other);
    // Counts changes of the tabular, padding, newline and void dictionaries.
    [[nodiscard]] std::uint64_t derivedRevision() const { return derivedRevision_; }
    // Called when the outermost batch ends.
    virtual void didEndEditing() {}
    // Replaces the font with its fixed-advance variant for the run's span (none inside marked text).
    // Final: the kind-level replacement's quick way answers and tells as these do, without calling them.
    AttributeId substitute(AttributeId id, TextRange range) final;
    void didEdit(bool characters, TextRange range, std::int64_t changeInLength) final;
    void markHeldIds(std::vector<bool>& live) const override;
    // Makes `id` the prepared dictionary of `kind`.
    void useRunId(RunKind kind, AttributeId id);

  private:
    [[nodiscard]] AttributedString runString(std::u16string_view text, RunKind kind) const;
    // What substitute answers for `id` when that is known without work (no marked text shown, the id
    // worked out before), else UnknownId.
    [[nodiscard]] AttributeId knownSubstitute(AttributeId id) const
    {
        return !markedRange_ && memoGeneration_ == attributeTable().generation() &&
                       id < substitutedIds_.size()
                   ? substitutedIds_[id]
                   : UnknownId;
    }
    // substitute when the id is not worked out yet or marked text is shown.
    [[gnu::noinline]] AttributeId substituteAnew(AttributeId id, TextRange range);
    void setRunId(RunKind kind, Attributes attributes);
    [[nodiscard]] std::optional<Attributes> substituted(const Attributes& attributes, bool marked);
    // Drops memos whose ids the table may have given away.
    void checkMemos();

    std::optional<Font> cachedRegularNormalSpanFont_;
    std::optional<Font> cachedRegularWideSpanFont_;
    std::optional<Font> cachedBoldNormalSpanFont_;
    std::optional<Font> cachedBoldWideSpanFont_;
    std::array<AttributeId, 5> runIds_{};
    std::uint64_t derivedRevision_ = 0;
    bool isCurrentInverse_ = false;
    double advance_ = 0;

    // What each id becomes once its font is substituted, and each id with span 2: worked out once.
    static constexpr AttributeId UnknownId = ~AttributeId{0};
    std::vector<AttributeId> substitutedIds_;
    std::vector<AttributeId> wideIds_;
    // markWide's changes, kept between calls: it runs for every stretch of wide characters printed.
    std::vector<std::pair<AttributeId, TextRange>> wideChanges_;
    std::uint64_t memoGeneration_ = 0;

    int editingDepth_ = 0;
    std::uint64_t batches_ = 0;
    EditObserver observer_;
    std::function<std::optional<TextRange>()> markedRange_;
};

class Storage : public VavuDudStorage
{
  public:
    // Not made by the engine: system font, black text, white scene, empty palette, empty text.
    Storage();
    // Holds one newline afterwards.
    Storage(const Font& font, const Color& textColor, const Color& textBoldColor, const Color& sceneColor,
            std::vector<Color> colorPalette, bool useThinStrokes);
    ~Storage() override = default;

    // A copy with this storage's text, fonts and colours; current attributes and engine colours
    // start afresh.
    [[nodiscard]] std::unique_ptr<Storage> clone() const;

    // Call right after storing a new textFont, with the previous one.
    void changeFont(const Font& previous);
    // Call right after storing useThinStrokes.
    void reapplyAttributes();
    virtual void setForeground(const Rendition& rendition);
    virtual void setBackground(const Rendition& rendition);
    virtual void updateFontAttributes();
    virtual void updateColorAttributes();
    virtual void updateRunAttributes();
    // Replaces palette and default colours everywhere; directly given colours stay.
    void recolor(const Color& textColor, const Color& boldColor, const Color& sceneColor,
                 const std::vector<Color>& palette);
    [[nodiscard]] std::optional<double> boldStrokeWidth() const;

    // The engine's whole rendition at once: its styles and both colours. The current attributes and
    // the five run dictionaries come out as styles, setForeground and setBackground would make them;
    // each rendition is worked out once and kept until the theme, palette, font or strokes change.
    void setRendition(TextStyles styles, const Rendition& foreground, const Rendition& background);
    // The text run dictionary of that rendition; the current attributes stay as they are.
    [[nodiscard]] AttributeId textRunId(TextStyles styles, const Rendition& foreground,
                                        const Rendition& background);
    // The same for a rendition the caller also packed into one number (the same number for the same
    // rendition, as long as this storage lives), so that the answer is remembered by that number until
    // the renditions are worked out afresh; knownTextRunId gives it without hashing the rendition, which
    // a screen of cells in many colours asks for cell after cell, batch after batch.
    [[nodiscard]] AttributeId textRunId(std::uint64_t packed, TextStyles styles, const Rendition& foreground,
                                        const Rendition& background);
    [[nodiscard]] std::optional<AttributeId> knownTextRunId(std::uint64_t packed) const;
    // A new palette for later renditions (text already written keeps its colours).
    void setColorPalette(std::vector<Color> palette);
    // New theme colours: stored, applied to the current attributes and to the whole text.
    void changeThemeColors(const Color& text, const Color& bold, const Color& scene,
                           std::vector<Color> palette);

    // The current attributes: what the next text the engine prints will carry.
    [[nodiscard]] const Attributes& textAttributes() const { return *textAttributes_; }
    void setTextAttribute(std::string_view key, AttributeValue value);
    void removeTextAttribute(std::string_view key);

    Font textFont;
    Font textBoldFont;
    bool useThinStrokes = false;
    Color textColor = Color::black();
    Color textBoldColor = Color::black();
    Color sceneColor = Color::white();
    std::vector<Color> colorPalette;
    std::optional<Color> engineTextColor;
    std::optional<Color> engineBackgroundColor;

  protected:
    void markHeldIds(std::vector<bool>& live) const override;

  private:
    [[nodiscard]] std::optional<double> strokeWidth(bool bold) const;
    // The stroke strokeWidth gives a dictionary's text, by its bold style.
    void setStrokeKey(Attributes& attributes) const;
    void applyRendition(const Rendition& rendition, std::optional<Color>& color, std::string_view indexKey);
    Attributes& editTextAttributes();
    // The steps of the updates above that set keys of the current attributes, without deriving the run
    // dictionaries from them.
    void setStyleKeys(TextStyles styles);
    void setFontKeys();
    void setColorKeys();
    void chooseColor(const Rendition& rendition, std::optional<Color>& color, std::string_view indexKey);
    // All of them for one rendition, in the order the one-step updates would set them.
    void setRenditionKeys(TextStyles styles, const Rendition& foreground, const Rendition& background);

    std::shared_ptr<const Attributes> textAttributes_;
    std::shared_ptr<const FontMetrics> metrics_;

    // What the derived run dictionaries were last built from.
    struct RunInputs
    {
        Font font;
        std::optional<AttributeValue> foregroundIndex, backgroundIndex, background, foreground, stroke;
        std::optional<Color> engineBackground, engineText;
        Color text;
        friend bool operator==(const RunInputs&, const RunInputs&) = default;
    };
    std::optional<RunInputs> lastRunInputs_;
    std::uint64_t lastDerivedRevision_ = 0;

    struct RenditionKey
    {
        TextStyles styles;
        Rendition foreground, background;
        friend bool operator==(const RenditionKey&, const RenditionKey&) = default;
    };
    struct RenditionKeyHash
    {
        std::size_t operator()(const RenditionKey& key) const;
    };
    struct RenditionRuns
    {
        std::shared_ptr<const Attributes> text;
        std::optional<Color> engineText, engineBackground;
        std::array<AttributeId, 5> ids;
        // False when only the text kind's id is known (the rendition was asked for its text alone).
        bool derived = true;
    };
    std::unordered_map<RenditionKey, RenditionRuns, RenditionKeyHash> renditions_;
    // Empties renditions_ and forgets the text run ids remembered from it.
    void clearRenditions();
    // Stores `id` for `packed` in packedRunIds_, which has a free slot.
    void rememberTextRunId(std::uint64_t packed, AttributeId id);
    // Where the search for `packed` starts in packedRunIds_.
    [[nodiscard]] std::size_t packedRunIdSlot(std::uint64_t packed) const;
    // Text run ids of renditions_ by packed rendition, dropped with them: open addressing, at most half
    // full, so every rendition held keeps its answer (a screen in a few hundred colour pairs asks for
    // them all, cell after cell). Empty until first used: a storage in one colour needs none.
    struct PackedRunId
    {
        std::uint64_t packed = 0;
        AttributeId id = 0;
        bool used = false;
    };
    std::vector<PackedRunId> packedRunIds_; // a power of two long
    std::size_t packedRunIdCount_ = 0;
    // The rendition the current attributes were made from; none after any other change of them.
    std::optional<RenditionKey> currentRendition_;
};

} // namespace vavudud
