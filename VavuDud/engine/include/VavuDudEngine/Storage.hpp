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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

    void replaceCharacters(TextRange range, std::u16string_view text) override;
    using AttributedString::replaceCharacters;
    // Replaces the font with its fixed-advance variant for the run's span (none inside marked text).
    void setAttributes(std::shared_ptr<const Attributes> attributes, TextRange range) override;
    using AttributedString::setAttributes;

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

    [[nodiscard]] AttributedString textAttributedString(std::u16string_view text) const;
    [[nodiscard]] AttributedString tabularAttributedString(std::u16string_view text) const;
    [[nodiscard]] AttributedString paddingAttributedString(std::u16string_view text) const;
    [[nodiscard]] AttributedString newlineAttributedString(std::u16string_view text) const;
    [[nodiscard]] AttributedString voidAttributedString(std::u16string_view text) const;
    [[nodiscard]] const Attributes& textRunAttributes() const { return *textRun_; }
    [[nodiscard]] const Attributes& tabularRunAttributes() const { return *tabularRun_; }
    [[nodiscard]] const Attributes& paddingRunAttributes() const { return *paddingRun_; }
    [[nodiscard]] const Attributes& newlineRunAttributes() const { return *newlineRun_; }
    [[nodiscard]] const Attributes& voidRunAttributes() const { return *voidRun_; }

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

  private:
    static AttributedString runString(std::u16string_view text, const std::shared_ptr<const Attributes>& run);

    std::optional<Font> cachedRegularNormalSpanFont_;
    std::optional<Font> cachedRegularWideSpanFont_;
    std::optional<Font> cachedBoldNormalSpanFont_;
    std::optional<Font> cachedBoldWideSpanFont_;
    std::shared_ptr<const Attributes> textRun_ = std::make_shared<const Attributes>();
    std::shared_ptr<const Attributes> paddingRun_ = std::make_shared<const Attributes>();
    std::shared_ptr<const Attributes> tabularRun_ = std::make_shared<const Attributes>();
    std::shared_ptr<const Attributes> newlineRun_ = std::make_shared<const Attributes>();
    std::shared_ptr<const Attributes> voidRun_ = std::make_shared<const Attributes>();
    std::uint64_t derivedRevision_ = 0;
    bool isCurrentInverse_ = false;
    double advance_ = 0;

    // The last substitution, so the prepared run dictionaries are not copied per insertion.
    std::shared_ptr<const Attributes> lastInput_;
    std::shared_ptr<const Attributes> lastOutput_;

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

    Attributes textAttributes;
    Font textFont;
    Font textBoldFont;
    bool useThinStrokes = false;
    Color textColor = Color::black();
    Color textBoldColor = Color::black();
    Color sceneColor = Color::white();
    std::vector<Color> colorPalette;
    std::optional<Color> engineTextColor;
    std::optional<Color> engineBackgroundColor;

  private:
    [[nodiscard]] std::optional<double> strokeWidth(bool bold) const;
    void applyRendition(const Rendition& rendition, std::optional<Color>& color, std::string_view indexKey);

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
};

// UTF-8 and UTF-16 conversions; ill-formed input becomes U+FFFD.
[[nodiscard]] std::u16string toUtf16(std::string_view utf8);
[[nodiscard]] std::string toUtf8(std::u16string_view utf16);
// One code point appended in UTF-16 (a surrogate pair above U+FFFF).
void appendUtf16(std::u16string& out, char32_t codePoint);

} // namespace vavudud
