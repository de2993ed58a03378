/*
 * TokenList keeps its Tokens in a raw array that grows by copying bytes, and keeps their
 * out-of-line payloads in an arena of byte blocks that the list owns. A text push copies the text
 * bytes into the arena and stores a borrowed view of them. A Token::Box is built in place in the
 * arena and recorded in boxes_, so that resetArena can destroy it. A copy reserves room and then
 * appends the other list. A move takes over the array, blocks, boxes and kept buffers, and leaves
 * the source empty.
 */
#include <VavuDudEngine/TokenList.hpp>

#include "TokenBox.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vavudud
{

namespace
{
// The arena's usual block: room for a few titles, colours and wide numbers; kept across clear().
constexpr std::size_t ArenaBlock = 4096;
} // namespace

TokenList::TokenList(std::initializer_list<Token::Owned> tokens)
{
    reserve(tokens.size());
    for (const Token& token : tokens)
        push_back(token);
}

TokenList::TokenList(const TokenList& other)
{
    reserve(other.size());
    append(other);
}

TokenList::TokenList(TokenList&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), end_(std::exchange(other.end_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)), blocks_(std::move(other.blocks_)),
      used_(std::exchange(other.used_, 0)), boxes_(std::move(other.boxes_)), kept_(std::move(other.kept_))
{
    // Moved-from vectors are not guaranteed empty, so they are cleared here; otherwise the
    // source's destructor could destroy boxes that now belong to this list.
    other.blocks_.clear();
    other.boxes_.clear();
    other.kept_.clear();
}

TokenList& TokenList::operator=(const TokenList& other)
{
    if (this != &other)
    {
        clear();
        reserve(other.size());
        append(other);
    }
    return *this;
}

TokenList& TokenList::operator=(TokenList&& other) noexcept
{
    if (this != &other)
    {
        // This list's own array and payloads are released before they are overwritten; otherwise
        // they would leak.
        release();
        data_ = std::exchange(other.data_, nullptr);
        end_ = std::exchange(other.end_, nullptr);
        limit_ = std::exchange(other.limit_, nullptr);
        blocks_ = std::move(other.blocks_);
        used_ = std::exchange(other.used_, 0);
        boxes_ = std::move(other.boxes_);
        kept_ = std::move(other.kept_);
        other.blocks_.clear();
        other.boxes_.clear();
        other.kept_.clear();
    }
    return *this;
}

TokenList::~TokenList() { release(); }

void TokenList::release()
{
    clear();
    ::operator delete(data_);
    data_ = end_ = limit_ = nullptr;
}

void TokenList::grow(std::size_t capacity)
{
    const std::size_t count = size();
    // Tokens are moved by memcpy and the old array is freed without destructors, so capacity must
    // be at least size().
    auto* grown = static_cast<Token*>(::operator new(capacity * sizeof(Token)));
    if (count != 0)
        std::memcpy(static_cast<void*>(grown), data_, count * sizeof(Token));
    ::operator delete(data_);
    data_ = grown;
    end_ = grown + count;
    limit_ = grown + capacity;
}

void TokenList::resetArena()
{
    // The arena blocks only free bytes, so each Box placed in them needs its destructor called
    // explicitly.
    for (Token::Box* b : boxes_)
        b->~Box();
    boxes_.clear();
    kept_.clear();
    // The first block is kept for the next chunk; larger ones were made for one payload.
    if (!blocks_.empty())
        blocks_.resize(blocks_.front().size == ArenaBlock ? 1 : 0);
    used_ = 0;
}

void* TokenList::allocate(std::size_t size, std::size_t alignment)
{
    // The offset is rounded up to the alignment: used_ 13 with alignment 8 gives at 16.
    std::size_t at = (used_ + alignment - 1) / alignment * alignment;
    if (blocks_.empty() || at + size > blocks_.back().size)
    {
        // A payload larger than a block gets a block of its own size, for example 6000 bytes for a
        // 6000-byte text.
        const std::size_t want = std::max(ArenaBlock, size);
        blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(want), want});
        at = 0;
    }
    used_ = at + size;
    return blocks_.back().bytes.get() + at;
}

const Token::Box* TokenList::box(Token::Box&& box)
{
    // Reserving first means push_back cannot throw once the Box is built, so no built Box goes
    // untracked.
    boxes_.reserve(boxes_.size() + 1);
    auto* kept = new (allocate(sizeof(Token::Box), alignof(Token::Box))) Token::Box(std::move(box));
    boxes_.push_back(kept);
    return kept;
}

void TokenList::pushText(Token::Kind kind, std::string_view text)
{
    // At least one byte is taken, so an empty text still gets an arena address.
    char* bytes = static_cast<char*>(allocate(std::max<std::size_t>(text.size(), 1), 1));
    if (!text.empty())
        std::memcpy(bytes, text.data(), text.size());
    new (slot()) Token(kind, Token::Borrowed{std::string_view(bytes, text.size())});
}

void TokenList::pushCopied(Token token)
{
    // Text is copied again into this list's arena; a boxed payload gets a copy of its Box.
    if (token.rep_ == Token::Rep::text)
    {
        pushText(token.kind(), token.text());
        return;
    }
    const Token::Box* kept = box(Token::Box(*token.word_.box));
    new (slot()) Token(token.kind(), kept);
}

void TokenList::pushWidePair(Token::Kind kind, std::int64_t first, std::int64_t second)
{
    const Token::Box* kept = box(Token::Box{Token::Pair{first, second}});
    new (slot()) Token(kind, kept);
}

bool operator==(const TokenList& a, const TokenList& b)
{
    // Tokens are compared in order, and lists of different lengths compare unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

} // namespace vavudud
