#pragma once
// The storage edits an engine makes during one stretch of a batch, kept as plain records and applied
// together by one commit closure: no closure, string or lock per model change. Consecutive text writes
// that continue each other become one replacement, even when the rendition changes between them (the
// replacement then carries runs, each with its rendition), and consecutive rendition changes keep only
// the last. Recorded on the running queue; applied once, on the main queue, inside the editing batch.

#include <VavuDudEngine/Storage.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud
{

class StorageEdits
{
  public:
    // Text-kind characters; `wide` (absolute) get span 2.
    void replace(TextRange target, std::u16string_view text, const std::vector<TextRange>& wide);
    // The same for ASCII text.
    void replaceASCII(TextRange target, std::string_view text);
    // replaceASCII over as many units as `text` has, from `location`: the same record, made without the
    // checks that only a write changing the text's length needs.
    void overwriteASCII(std::int64_t location, std::string_view text);
    // overwriteASCII of one character, the commonest record of a cursor-addressed screen: the same record.
    void overwriteASCIICell(std::int64_t location, char c);
    // replaceWithBlanks of `voids` (> 0) voids put in at `at`, then replaceASCII of `text` put in after them.
    void appendVoidsAndASCII(std::int64_t at, std::int64_t voids, std::string_view text);
    // Combining marks: they take the attributes of the character they join.
    void insertPlain(std::int64_t at, std::u16string_view text);
    void replaceWithOrphans(TextRange target, std::int64_t count);
    // `count` blanks of the tabular, padding or void kind.
    void replaceWithBlanks(TextRange target, std::int64_t count, RunKind kind);
    void replaceWithCopy(TextRange target, TextRange source);
    void erase(TextRange target);
    void insertNewlines(std::int64_t at, std::int64_t count);
    void setRendition(TextStyles styles, const Rendition& foreground, const Rendition& background);
    void resetNewlineBackground(std::int64_t at, bool keepStyles);
    // The line end at `at` takes the background of the blank (void or erased) before it, or none; after
    // any other character it stays as it is.
    void newlineBackgroundOfBlank(std::int64_t at);

    [[nodiscard]] bool empty() const { return edits_.empty(); }
    // Forgets every record and keeps the room.
    void clear();
    // The room held, in bytes.
    [[nodiscard]] std::size_t capacityBytes() const;
    // Makes room for as many records as `like` holds: a batch tends to look like the one before it.
    void reserveLike(const StorageEdits& like);
    void apply(Storage& storage) const;

  private:
    // Records a text write of `length` units whose text `appendText` adds to text_.
    template <class AppendText>
    void replaceWith(TextRange target, std::uint32_t length, AppendText&& appendText,
                     const std::vector<TextRange>& wide);
    // overwriteASCII's record of `length` units whose text `appendText` adds: one cell's writer passes a
    // constant length and gets straight-line code.
    template <class AppendText>
    void overwriteWith(std::int64_t location, std::uint32_t length, AppendText&& appendText);

    enum class Op : std::uint8_t
    {
        replace,
        plain,
        orphans,
        blanks,
        copy,
        erase,
        newlines,
        rendition,
        newlineBackground,
        newlineBackgroundOfBlank,
        // Line ends and what is written on the lines they end, put in at one place as one insertion: a
        // stretch of lines scrolled in is one edit, and what scrolls out of it before the batch ends is
        // cut from it unwritten. Runs of VoidRun and NewlineRun are blanks and line ends.
        block,
    };
    struct Edit
    {
        Op op = Op::replace;
        RunKind kind = RunKind::text;
        bool flag = false;
        TextRange target;
        // blanks, newlines, a block's units; the copy's source location; the rendition's index
        std::int64_t count = 0;
        std::int64_t sourceLength = 0;
        std::uint32_t text = 0, textLength = 0; // into text_ (a block's: its written text alone)
        std::uint32_t wide = 0, wideCount = 0;  // into wide_
        std::uint32_t runs = 0, runCount = 0;   // into runs_; none: all of the text in one rendition
        // A replacement only: void blanks put in at target.location before the text, which then replaces
        // target.length units after them (a line's voids up to the cursor, then what is printed there).
        // A block: what its wide ranges are to be moved by, as erases before it moved it.
        std::int64_t voids = 0;
    };
    // A stretch of a replacement's text and the rendition it was written in: an index into
    // renditions_, or NoRendition for the one in force when the replacement begins.
    static constexpr std::uint32_t NoRendition = ~std::uint32_t{0};
    static constexpr std::uint32_t VoidRun = NoRendition - 1;
    static constexpr std::uint32_t NewlineRun = NoRendition - 2;
    struct Run
    {
        std::uint32_t length;
        std::uint32_t rendition;
    };
    // A rendition kept small: each colour is the theme's (None), a palette index, or (Direct - k) the
    // k-th entry of colors_, a rendition that gives its colour directly.
    static constexpr std::int32_t None = -1;
    static constexpr std::int32_t Direct = -2;
    struct RenditionRecord
    {
        TextStyles styles;
        std::int32_t foreground, background;
    };
    // Inline up to the remembered answer, which nearly every run of a commit finds; the rest out of line.
    [[nodiscard]] AttributeId textRunId(Storage& storage, const RenditionRecord& record) const
    {
        // Colours by palette index or the theme's pack into one key; direct colours are looked up each
        // time.
        const bool packable = record.foreground >= None && record.background >= None &&
                              record.foreground < 0xffff && record.background < 0xffff;
        const std::uint64_t key = std::uint64_t(static_cast<std::uint32_t>(record.styles)) << 32 |
                                  std::uint64_t(record.foreground + 1) << 16 |
                                  std::uint64_t(record.background + 1);
        if (packable)
            if (const auto known = storage.knownTextRunId(key))
                return *known;
        return newTextRunId(storage, record, packable, key);
    }
    [[nodiscard, gnu::noinline]] AttributeId newTextRunId(Storage& storage, const RenditionRecord& record,
                                                          bool packable, std::uint64_t key) const;
    // Inline: every SGR before a print reaches it, and most colours are an index or the theme's.
    [[nodiscard]] std::int32_t encode(const Rendition& rendition)
    {
        if (!rendition.color && !rendition.index)
            return None;
        if (!rendition.color && *rendition.index >= 0)
            return *rendition.index;
        return encodeDirect(rendition);
    }
    [[nodiscard, gnu::noinline]] std::int32_t encodeDirect(const Rendition& rendition);
    [[nodiscard]] Rendition decode(std::int32_t color) const;
    void applyRendition(Storage& storage, const RenditionRecord& record) const;
    // The block last recorded, when text of `kind` put in at `target` goes right before its last line end.
    [[nodiscard]] Edit* blockTakingText(TextRange target);
    // Adds `length` units of `kind` before the last line end of `block`, their text from `appendText`.
    template <class AppendText>
    void insertInBlock(Edit& block, std::uint32_t length, std::uint32_t kind, AppendText&& appendText);
    // Erases `target` before the block last recorded, cutting what the block put in there from it; false
    // when the erase reaches past the block's start into what it cannot cut.
    bool eraseBeforeBlock(TextRange target);

    std::vector<Edit> edits_;
    std::u16string text_;
    std::vector<TextRange> wide_;
    std::vector<RenditionRecord> renditions_;
    std::vector<Rendition> colors_;
    std::vector<Run> runs_;
};

// Emptied edit lists whose room later batches reuse: a batch's list comes back here when its last
// holder lets it go (the commit closure on the main queue, or the engine that recorded it), so the
// running queue writes into room it has written before instead of fresh allocations every chunk.
class StorageEditsPool : public std::enable_shared_from_this<StorageEditsPool>
{
  public:
    // An empty list with at least the room `like` used, when given.
    [[nodiscard]] std::shared_ptr<StorageEdits> take(const StorageEdits* like);

  private:
    void give(StorageEdits* edits);

    // Enough for the batches in flight at once; a list grown by an unusual chunk is not kept.
    static constexpr std::size_t KeptLists = 4;
    static constexpr std::size_t MaxKeptBytes = std::size_t{256} << 10;
    std::mutex mutex_;
    std::vector<std::unique_ptr<StorageEdits>> spare_;
};

} // namespace vavudud
