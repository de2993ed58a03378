#include "StorageEdits.hpp"

#include <algorithm>

namespace vavudud
{

namespace
{
// The value under `key` when it holds a T.
template <class T>
const T* attributePointer(const Attributes& attributes, std::string_view key)
{
    const auto it = attributes.find(key);
    return it == attributes.end() ? nullptr : std::get_if<T>(&it->second);
}
} // namespace

void StorageEdits::replace(TextRange target, std::u16string_view text, const std::vector<TextRange>& wide)
{
    replaceWith(
        target, static_cast<std::uint32_t>(text.size()), [&] { text_.append(text); }, wide);
}

void StorageEdits::replaceASCII(TextRange target, std::string_view text)
{
    const std::vector<TextRange> none;
    // Widened one unit at a time: most writes are a character or two, and the generic append from
    // another character type costs more than the copy.
    replaceWith(
        target, static_cast<std::uint32_t>(text.size()),
        [&] {
            for (const char c : text)
                text_.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        },
        none);
}

void StorageEdits::appendVoidsAndASCII(std::int64_t at, std::int64_t voids, std::string_view text)
{
    Edit* block = blockTakingText({at, 0});
    if (!block)
    {
        replaceWithBlanks({at, 0}, voids, RunKind::void_);
        replaceASCII({at + voids, 0}, text);
        return;
    }
    // Mostly into a block of lines scrolled in, before its last line end: the runs insertInBlock would
    // leave for the voids and then the text, made at once. The text's run never joins the one before,
    // which is the voids'.
    const auto n = static_cast<std::uint32_t>(text.size());
    for (const char c : text)
        text_.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    block->flag = true;
    block->textLength += n;
    block->count += voids + n;
    const std::size_t size = runs_.size();
    Run& last = runs_.back();
    const Run textRun{n, NoRendition};
    if (last.length == 1 && block->runCount >= 2 && runs_[size - 2].rendition == VoidRun)
    {
        runs_[size - 2].length += static_cast<std::uint32_t>(voids);
        last = textRun;
        ++block->runCount;
    }
    else if (last.length == 1)
    {
        last = {static_cast<std::uint32_t>(voids), VoidRun};
        runs_.push_back(textRun);
        block->runCount += 2;
    }
    else
    {
        --last.length;
        runs_.push_back({static_cast<std::uint32_t>(voids), VoidRun});
        runs_.push_back(textRun);
        block->runCount += 3;
    }
    runs_.push_back({1, NewlineRun});
}

void StorageEdits::overwriteASCII(std::int64_t location, std::string_view text)
{
    overwriteWith(location, static_cast<std::uint32_t>(text.size()), [&] {
        for (const char c : text)
            text_.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    });
}

void StorageEdits::overwriteASCIICell(std::int64_t location, char c)
{
    overwriteWith(location, 1,
                  [&] { text_.push_back(static_cast<char16_t>(static_cast<unsigned char>(c))); });
}

template <class AppendText>
void StorageEdits::overwriteWith(std::int64_t location, std::uint32_t length, AppendText&& appendText)
{
    if (!edits_.empty())
    {
        const auto continues = [&](const Edit& e) {
            return e.op == Op::replace && e.target.location + e.voids + e.textLength == location;
        };
        Edit& last = edits_.back();
        // A rendition recorded right after the replacement this text continues becomes the rendition of
        // a run of it.
        if (last.op == Op::rendition)
        {
            const std::size_t n = edits_.size();
            if (n >= 2 && continues(edits_[n - 2]))
            {
                const auto rendition = static_cast<std::uint32_t>(last.count);
                edits_.pop_back();
                Edit& replacement = edits_.back();
                if (replacement.runCount == 0)
                {
                    replacement.runs = static_cast<std::uint32_t>(runs_.size());
                    runs_.push_back({replacement.textLength, NoRendition});
                    replacement.runCount = 1;
                }
                runs_.push_back({length, rendition});
                ++replacement.runCount;
                replacement.target.length += length;
                replacement.textLength += length;
                appendText();
                return;
            }
        }
        else if (continues(last))
        {
            last.target.length += length;
            last.textLength += length;
            if (last.runCount > 0)
                runs_.back().length += length;
            appendText();
            return;
        }
    }
    Edit& edit = edits_.emplace_back();
    edit.op = Op::replace;
    edit.target.location = location;
    edit.target.length = length;
    edit.text = static_cast<std::uint32_t>(text_.size());
    edit.textLength = length;
    edit.wide = static_cast<std::uint32_t>(wide_.size());
    appendText();
}

template <class AppendText>
void StorageEdits::replaceWith(TextRange target, std::uint32_t length, AppendText&& appendText,
                               const std::vector<TextRange>& wide)
{
    // A write that starts where the previous one's text ends continues it: replacing both stretches at
    // once leaves the same text and attributes. A rendition recorded between the two becomes the
    // rendition of the new stretch.
    const auto continues = [&](const Edit& e) {
        return e.op == Op::replace && e.target.location + e.voids + e.textLength == target.location;
    };
    if (Edit* block = blockTakingText(target))
    {
        insertInBlock(*block, length, NoRendition, appendText);
        for (const TextRange& w : wide)
        {
            const std::int64_t location = w.location - block->voids;
            if (block->wideCount > 0 && wide_.back().end() == location)
                wide_.back().length += w.length;
            else
            {
                wide_.push_back({location, w.length});
                ++block->wideCount;
            }
        }
        return;
    }
    std::size_t n = edits_.size();
    // Text put in right after voids just put in (printing past a line's end) joins them in one record.
    if (n >= 1 && target.length == 0)
    {
        Edit& last = edits_.back();
        if (last.op == Op::blanks && last.kind == RunKind::void_ && last.target.length == 0 &&
            last.target.location + last.count == target.location)
        {
            last.op = Op::replace;
            last.kind = RunKind::text;
            last.voids = last.count;
            last.count = 0;
            last.text = static_cast<std::uint32_t>(text_.size());
            last.textLength = length;
            last.wide = static_cast<std::uint32_t>(wide_.size());
            last.wideCount = static_cast<std::uint32_t>(wide.size());
            appendText();
            if (!wide.empty())
                wide_.insert(wide_.end(), wide.begin(), wide.end());
            return;
        }
    }
    if (n >= 2 && edits_[n - 1].op == Op::rendition && continues(edits_[n - 2]))
    {
        const auto rendition = static_cast<std::uint32_t>(edits_[n - 1].count);
        edits_.pop_back();
        --n;
        Edit& last = edits_.back();
        if (last.runCount == 0)
        {
            last.runs = static_cast<std::uint32_t>(runs_.size());
            runs_.push_back({last.textLength, NoRendition});
            last.runCount = 1;
        }
        runs_.push_back({0, rendition});
        ++last.runCount;
    }
    if (n >= 1 && continues(edits_[n - 1]))
    {
        Edit& last = edits_.back();
        last.target.length += target.length;
        last.textLength += length;
        if (last.runCount > 0)
            runs_.back().length += length;
        appendText();
        for (const TextRange& w : wide)
        {
            if (last.wideCount > 0 && wide_.back().end() == w.location)
                wide_.back().length += w.length;
            else
            {
                wide_.push_back(w);
                ++last.wideCount;
            }
        }
        return;
    }
    // Built in place: a record put together on the stack and copied in is read back wider than it was
    // written, which stalls on every edit.
    Edit& edit = edits_.emplace_back();
    edit.op = Op::replace;
    edit.target.location = target.location;
    edit.target.length = target.length;
    edit.text = static_cast<std::uint32_t>(text_.size());
    edit.textLength = length;
    edit.wide = static_cast<std::uint32_t>(wide_.size());
    edit.wideCount = static_cast<std::uint32_t>(wide.size());
    appendText();
    if (!wide.empty())
        wide_.insert(wide_.end(), wide.begin(), wide.end());
}

StorageEdits::Edit* StorageEdits::blockTakingText(TextRange target)
{
    if (edits_.empty() || target.length != 0)
        return nullptr;
    Edit& block = edits_.back();
    if (block.op != Op::block || target.location != block.target.location + block.count - 1)
        return nullptr;
    return runs_.back().rendition == NewlineRun ? &block : nullptr;
}

template <class AppendText>
void StorageEdits::insertInBlock(Edit& block, std::uint32_t length, std::uint32_t kind,
                                 AppendText&& appendText)
{
    // The block is the last record, so its text and runs end text_ and runs_; the new units go before
    // its last line end.
    appendText();
    if (kind == NoRendition)
        block.textLength += length;
    block.count += length;
    // Most often the line end is a run of its own after a run of the same kind (text after text), or
    // after a run of another kind that it then becomes: the runs change in place.
    Run& last = runs_.back();
    if (last.length == 1)
    {
        if (block.runCount >= 2 && runs_[runs_.size() - 2].rendition == kind)
        {
            runs_[runs_.size() - 2].length += length;
            return;
        }
        last = {length, kind};
    }
    else
    {
        --last.length;
        runs_.push_back({length, kind});
        ++block.runCount;
    }
    runs_.push_back({1, NewlineRun});
    ++block.runCount;
}

bool StorageEdits::eraseBeforeBlock(TextRange target)
{
    if (edits_.empty() || edits_.back().op != Op::block || target.length <= 0)
        return false;
    Edit* block = &edits_.back();
    const std::int64_t start = block->target.location;
    if (target.location > start)
        return false;
    // Units of the block the erase takes (lines that scrolled in and out within the batch), and units of
    // the text before it.
    const std::int64_t cut = std::max<std::int64_t>(target.end() - start, 0);
    if (cut >= block->count)
        return false;
    const std::int64_t cutEnd = start + cut;
    // The block's wide ranges are in order; those cut go, the rest move with the block.
    std::uint32_t keptWide = block->wide;
    const std::uint32_t wideEnd = block->wide + block->wideCount;
    for (; keptWide < wideEnd && wide_[keptWide].location + block->voids < cutEnd; ++keptWide)
        if (wide_[keptWide].end() + block->voids > cutEnd)
            return false;
    block->voids -= target.length;
    block->wideCount -= keptWide - block->wide;
    block->wide = keptWide;
    block->count -= cut;
    for (std::int64_t left = cut; left > 0;)
    {
        Run& run = runs_[block->runs];
        const std::uint32_t taken = static_cast<std::uint32_t>(std::min<std::int64_t>(run.length, left));
        if (run.rendition == NoRendition)
        {
            block->text += taken;
            block->textLength -= taken;
        }
        left -= taken;
        if (taken < run.length)
        {
            run.length -= taken;
            break;
        }
        ++block->runs;
        --block->runCount;
    }
    const std::int64_t before = target.length - cut;
    block->target.location = start - before;
    if (before == 0)
        return true;
    const std::size_t n = edits_.size();
    if (n >= 2 && edits_[n - 2].op == Op::erase && edits_[n - 2].target.location == target.location)
    {
        edits_[n - 2].target.length += before;
        return true;
    }
    Edit erased;
    erased.op = Op::erase;
    erased.target = {target.location, before};
    edits_.insert(edits_.end() - 1, erased);
    return true;
}

void StorageEdits::clear()
{
    edits_.clear();
    text_.clear();
    wide_.clear();
    renditions_.clear();
    colors_.clear();
    runs_.clear();
}

std::size_t StorageEdits::capacityBytes() const
{
    return edits_.capacity() * sizeof(Edit) + text_.capacity() * sizeof(char16_t) +
           wide_.capacity() * sizeof(TextRange) + renditions_.capacity() * sizeof(RenditionRecord) +
           colors_.capacity() * sizeof(Rendition) + runs_.capacity() * sizeof(Run);
}

std::shared_ptr<StorageEdits> StorageEditsPool::take(const StorageEdits* like)
{
    std::unique_ptr<StorageEdits> edits;
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty())
        {
            edits = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (!edits)
        edits = std::make_unique<StorageEdits>();
    if (like)
        edits->reserveLike(*like);
    return {edits.release(), [pool = shared_from_this()](StorageEdits* done) { pool->give(done); }};
}

void StorageEditsPool::give(StorageEdits* edits)
{
    std::unique_ptr<StorageEdits> owned(edits);
    if (owned->capacityBytes() > MaxKeptBytes)
        return;
    owned->clear();
    std::lock_guard lock(mutex_);
    if (spare_.size() < KeptLists)
        spare_.push_back(std::move(owned));
}

void StorageEdits::reserveLike(const StorageEdits& like)
{
    edits_.reserve(like.edits_.size());
    text_.reserve(like.text_.size());
    wide_.reserve(like.wide_.size());
    renditions_.reserve(like.renditions_.size());
    colors_.reserve(like.colors_.size());
    runs_.reserve(like.runs_.size());
}

void StorageEdits::insertPlain(std::int64_t at, std::u16string_view text)
{
    Edit& edit = edits_.emplace_back();
    edit.op = Op::plain;
    edit.target = {at, 0};
    edit.text = static_cast<std::uint32_t>(text_.size());
    edit.textLength = static_cast<std::uint32_t>(text.size());
    text_.append(text);
}

void StorageEdits::replaceWithOrphans(TextRange target, std::int64_t count)
{
    Edit& edit = edits_.emplace_back();
    edit.op = Op::orphans;
    edit.target.location = target.location;
    edit.target.length = target.length;
    edit.count = count;
}

void StorageEdits::replaceWithBlanks(TextRange target, std::int64_t count, RunKind kind)
{
    if (kind == RunKind::void_ && count > 0)
        if (Edit* block = blockTakingText(target))
        {
            insertInBlock(*block, static_cast<std::uint32_t>(count), VoidRun, [] {});
            block->flag = true;
            return;
        }
    Edit& edit = edits_.emplace_back();
    edit.op = Op::blanks;
    edit.kind = kind;
    edit.target.location = target.location;
    edit.target.length = target.length;
    edit.count = count;
}

void StorageEdits::replaceWithCopy(TextRange target, TextRange source)
{
    Edit& edit = edits_.emplace_back();
    edit.op = Op::copy;
    edit.target.location = target.location;
    edit.target.length = target.length;
    edit.count = source.location;
    edit.sourceLength = source.length;
}

void StorageEdits::erase(TextRange target)
{
    if (eraseBeforeBlock(target))
        return;
    Edit& edit = edits_.emplace_back();
    edit.op = Op::erase;
    edit.target.location = target.location;
    edit.target.length = target.length;
}

void StorageEdits::insertNewlines(std::int64_t at, std::int64_t count)
{
    if (count <= 0)
        return;
    const auto length = static_cast<std::uint32_t>(count);
    if (!edits_.empty() && edits_.back().op == Op::block &&
        edits_.back().target.location + edits_.back().count == at)
    {
        Edit& block = edits_.back();
        block.count += length;
        if (runs_.back().rendition == NewlineRun)
            runs_.back().length += length;
        else
        {
            runs_.push_back({length, NewlineRun});
            ++block.runCount;
        }
        return;
    }
    Edit& edit = edits_.emplace_back();
    edit.op = Op::block;
    edit.target = {at, 0};
    edit.count = length;
    edit.text = static_cast<std::uint32_t>(text_.size());
    edit.runs = static_cast<std::uint32_t>(runs_.size());
    edit.runCount = 1;
    edit.wide = static_cast<std::uint32_t>(wide_.size());
    runs_.push_back({length, NewlineRun});
}

void StorageEdits::setRendition(TextStyles styles, const Rendition& foreground, const Rendition& background)
{
    // Only the rendition in force when something is written, or when the batch ends, matters.
    if (!edits_.empty() && edits_.back().op == Op::rendition)
    {
        renditions_[static_cast<std::size_t>(edits_.back().count)] = {styles, encode(foreground),
                                                                      encode(background)};
        return;
    }
    Edit& edit = edits_.emplace_back();
    edit.op = Op::rendition;
    edit.count = static_cast<std::int64_t>(renditions_.size());
    renditions_.push_back({styles, encode(foreground), encode(background)});
}

std::int32_t StorageEdits::encodeDirect(const Rendition& rendition)
{
    colors_.push_back(rendition);
    return Direct - static_cast<std::int32_t>(colors_.size() - 1);
}

Rendition StorageEdits::decode(std::int32_t color) const
{
    if (color >= 0)
        return Rendition{color, std::nullopt};
    if (color == None)
        return Rendition{};
    return colors_[static_cast<std::size_t>(Direct - color)];
}

AttributeId StorageEdits::newTextRunId(Storage& storage, const RenditionRecord& record, bool packable,
                                       std::uint64_t key) const
{
    if (!packable)
        return storage.textRunId(record.styles, decode(record.foreground), decode(record.background));
    return storage.textRunId(key, record.styles, decode(record.foreground), decode(record.background));
}

void StorageEdits::applyRendition(Storage& storage, const RenditionRecord& record) const
{
    storage.setRendition(record.styles, decode(record.foreground), decode(record.background));
}

void StorageEdits::resetNewlineBackground(std::int64_t at, bool keepStyles)
{
    Edit& edit = edits_.emplace_back();
    edit.op = Op::newlineBackground;
    edit.target = {at, 1};
    edit.flag = keepStyles;
}

void StorageEdits::newlineBackgroundOfBlank(std::int64_t at)
{
    Edit& edit = edits_.emplace_back();
    edit.op = Op::newlineBackgroundOfBlank;
    edit.target = {at, 1};
}

void StorageEdits::apply(Storage& storage) const
{
    // Blanks, orphans and newlines are cut from a run of each kept for the whole batch.
    std::u16string spaces, newlines, orphans, joined;
    std::vector<AttributeRun> runs;
    const auto repeated = [&](std::int64_t count, char16_t c) -> std::u16string_view {
        std::u16string& run = c == u' ' ? spaces : c == u'\n' ? newlines : orphans;
        const auto n = static_cast<std::size_t>(count);
        if (run.size() < n)
            run.assign(std::max<std::size_t>(n, 256), c);
        return std::u16string_view(run).substr(0, n);
    };
    // Whether a line end's dictionary has a background: voids put before most line ends ask, and most
    // line ends share a few dictionaries.
    struct NewlineBackground
    {
        AttributeId id = 0;
        std::uint64_t generation = 0;
        bool known = false, colored = false;
    } memo;
    // The background of the line end at `at`, when there is one and it has a background: the whole
    // background, its palette index with its colour.
    // Plain fields rather than optionals: GCC's -O1 flow analysis misreads nested optionals here.
    struct Background
    {
        bool found = false;
        Color color = Color::black();
        bool hasIndex = false;
        std::int64_t index = 0;
    };
    const auto newlineBackground = [&](std::int64_t at) -> Background {
        if (at >= storage.length() || storage.string()[static_cast<std::size_t>(at)] != u'\n')
            return {};
        const AttributeId newlineId = storage.attributeIdAt(at);
        const std::uint64_t generation = storage.attributeTable().generation();
        if (!memo.known || memo.id != newlineId || memo.generation != generation)
            memo = {newlineId, generation, true,
                    storage.attributes(newlineId).contains(NSBackgroundColorAttributeName)};
        if (!memo.colored)
            return {};
        const Attributes& newline = storage.attributes(newlineId);
        Background background;
        if (const auto* color = attributePointer<Color>(newline, NSBackgroundColorAttributeName))
        {
            background.found = true;
            background.color = *color;
        }
        if (const auto* index = attributePointer<std::int64_t>(newline, VavuDudBackgroundColorIndexAttribute))
        {
            background.hasIndex = true;
            background.index = *index;
        }
        return background;
    };
    // Blanks inserted before a coloured line end take its background, so the row stays one colour; not
    // the index of the rendition the blanks were made in.
    const auto colorBlanks = [&](TextRange blanks, const Background& background) {
        storage.addAttribute(NSBackgroundColorAttributeName, background.color, blanks);
        if (background.hasIndex)
            storage.addAttribute(VavuDudBackgroundColorIndexAttribute, background.index, blanks);
        else
            storage.removeAttribute(VavuDudBackgroundColorIndexAttribute, blanks);
    };
    // The runs of a replacement's stretches, each in its own rendition; answers the last rendition, which
    // is in force afterwards, as it would be had the stretches been written one by one.
    const auto textRuns = [&](const Edit& edit) {
        const AttributeId current = storage.runId(RunKind::text);
        const RenditionRecord* last = nullptr;
        for (std::uint32_t k = 0; k < edit.runCount; ++k)
        {
            const Run& run = runs_[edit.runs + k];
            if (run.rendition == NoRendition)
            {
                runs.push_back({run.length, current});
                continue;
            }
            last = &renditions_[run.rendition];
            runs.push_back({run.length, textRunId(storage, *last)});
        }
        return last;
    };
    const std::u16string_view text(text_);
    for (const Edit& edit : edits_)
    {
        switch (edit.op)
        {
            case Op::replace:
                if (edit.voids > 0)
                {
                    // The voids and the text as one replacement, each part in the dictionary it would
                    // have had alone; then the voids take the background of the line end they came
                    // before, which is the character at their place now.
                    const Background background = newlineBackground(edit.target.location);
                    runs.clear();
                    runs.push_back({edit.voids, storage.runId(RunKind::void_)});
                    const RenditionRecord* last = nullptr;
                    if (edit.runCount == 0)
                        runs.push_back({edit.textLength, storage.runId(RunKind::text)});
                    else
                        last = textRuns(edit);
                    if (last)
                        applyRendition(storage, *last);
                    joined.assign(repeated(edit.voids, u' '));
                    joined.append(text.substr(edit.text, edit.textLength));
                    storage.replaceCharacters(edit.target, joined, runs);
                    if (background.found)
                        colorBlanks({edit.target.location, edit.voids}, background);
                }
                else if (edit.runCount == 0)
                {
                    // The record's text is inside text_ by construction: no checked substr.
                    storage.replaceCharacters(edit.target, {text.data() + edit.text, edit.textLength},
                                              RunKind::text);
                }
                else
                {
                    runs.clear();
                    const RenditionRecord* last = textRuns(edit);
                    if (last)
                        applyRendition(storage, *last);
                    storage.replaceCharacters(edit.target, text.substr(edit.text, edit.textLength), runs);
                }
                for (std::uint32_t w = 0; w < edit.wideCount; ++w)
                    storage.markWide(wide_[edit.wide + w]);
                break;
            case Op::plain:
                storage.replaceCharacters(edit.target, text.substr(edit.text, edit.textLength),
                                          edit.target.location > 0
                                              ? storage.attributeIdAt(edit.target.location - 1)
                                              : AttributeTable::EmptyId);
                break;
            case Op::orphans:
                // The half left of a wide character keeps its rendition but takes one column: with the
                // wide span the view would push the rest of the row one column on.
                storage.replaceCharacters(edit.target, repeated(edit.count, u'\u2592'));
                storage.markNarrow({edit.target.location, edit.count});
                break;
            case Op::blanks:
                storage.replaceCharacters(edit.target, repeated(edit.count, u' '), edit.kind);
                if (edit.kind == RunKind::void_ && edit.target.length == 0)
                    if (const Background background = newlineBackground(edit.target.location + edit.count);
                        background.found)
                        colorBlanks({edit.target.location, edit.count}, background);
                break;
            case Op::copy:
                storage.replaceCharacters(edit.target,
                                          storage.attributedSubstring({edit.count, edit.sourceLength}));
                break;
            case Op::erase: storage.deleteCharacters(edit.target); break;
            case Op::newlines:
                storage.replaceCharacters(edit.target, repeated(edit.count, u'\n'), RunKind::newline);
                break;
            case Op::block: {
                // Only the written text is kept; blanks and line ends are made here.
                runs.clear();
                joined.clear();
                std::int64_t firstNewline = -1;
                std::int64_t offset = 0;
                std::size_t written = edit.text;
                for (std::uint32_t k = 0; k < edit.runCount; ++k)
                {
                    const Run& run = runs_[edit.runs + k];
                    RunKind kind = RunKind::text;
                    if (run.rendition == VoidRun)
                    {
                        kind = RunKind::void_;
                        joined.append(repeated(run.length, u' '));
                    }
                    else if (run.rendition == NewlineRun)
                    {
                        kind = RunKind::newline;
                        // Mostly one line end, after a line's text.
                        joined.append(run.length == 1 ? std::u16string_view(u"\n")
                                                      : repeated(run.length, u'\n'));
                        if (firstNewline < 0)
                            firstNewline = edit.target.location + offset;
                    }
                    else
                    {
                        // The block's text is inside text_ by construction: no checked substr.
                        joined.append(text.data() + written, run.length);
                        written += run.length;
                    }
                    runs.push_back({run.length, storage.runId(kind)});
                    offset += run.length;
                }
                storage.replaceCharacters(edit.target, joined, runs);
                // Blanks take the background of the line end they were put in before: every line end of
                // the block has the same dictionary.
                if (edit.flag && firstNewline >= 0)
                    if (const Background background = newlineBackground(firstNewline); background.found)
                    {
                        offset = 0;
                        for (std::uint32_t k = 0; k < edit.runCount; ++k)
                        {
                            const Run& run = runs_[edit.runs + k];
                            if (run.rendition == VoidRun)
                                colorBlanks({edit.target.location + offset, run.length}, background);
                            offset += run.length;
                        }
                    }
                for (std::uint32_t w = 0; w < edit.wideCount; ++w)
                    storage.markWide(
                        {wide_[edit.wide + w].location + edit.voids, wide_[edit.wide + w].length});
                break;
            }
            case Op::rendition: {
                applyRendition(storage, renditions_[static_cast<std::size_t>(edit.count)]);
                break;
            }
            case Op::newlineBackground: storage.resetNewlineBackground(edit.target, edit.flag); break;
            case Op::newlineBackgroundOfBlank: {
                const std::int64_t at = edit.target.location;
                if (at < 1 || at >= storage.length() ||
                    storage.string()[static_cast<std::size_t>(at)] != u'\n')
                    break;
                const Attributes& blank = storage.attributes(storage.attributeIdAt(at - 1));
                // Erased cells are voids written as padding until a chunk's end trims and pads them again as
                // voids: both are the blank whose colour the line end takes.
                if (!attributeIsTrue(blank, VavuDudVoidAttribute) &&
                    !attributeIsTrue(blank, VavuDudPaddingAttribute))
                    break;
                if (const auto* color = attributePointer<Color>(blank, NSBackgroundColorAttributeName))
                    storage.addAttribute(NSBackgroundColorAttributeName, *color, edit.target);
                else
                    storage.removeAttribute(NSBackgroundColorAttributeName, edit.target);
                if (const auto* index =
                        attributePointer<std::int64_t>(blank, VavuDudBackgroundColorIndexAttribute))
                    storage.addAttribute(VavuDudBackgroundColorIndexAttribute, *index, edit.target);
                else
                    storage.removeAttribute(VavuDudBackgroundColorIndexAttribute, edit.target);
                break;
            }
        }
    }
}

} // namespace vavudud
