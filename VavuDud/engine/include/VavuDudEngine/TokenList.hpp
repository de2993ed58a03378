#pragma once
// TokenList: a list of Tokens together with what their payloads refer to: the chunk bytes the scanner
// read them from (kept whole, one buffer a chunk) and an arena for the rare payloads of their own (copied
// text, wide numbers, colours, themes, fonts). The Tokens own nothing, so the list grows by copying plain
// bytes and is cleared without a destructor a Token; `clear()` keeps its room and its first arena block
// for the next chunk. A Token never leaves its list on its own: appending it to another list copies its
// payload there, and `Token::Owned` copies it out.

#include <VavuDudEngine/Token.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud
{

class TokenList
{
  public:
    using value_type = Token;
    using iterator = const Token*;
    using const_iterator = const Token*;

    TokenList() = default;
    TokenList(std::initializer_list<Token::Owned> tokens);
    TokenList(const TokenList& other);
    TokenList(TokenList&& other) noexcept;
    TokenList& operator=(const TokenList& other);
    TokenList& operator=(TokenList&& other) noexcept;
    ~TokenList();

    [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(end_ - data_); }
    [[nodiscard]] bool empty() const { return end_ == data_; }
    [[nodiscard]] std::size_t capacity() const { return static_cast<std::size_t>(limit_ - data_); }
    [[nodiscard]] const Token* data() const { return data_; }
    [[nodiscard]] const Token* begin() const { return data_; }
    [[nodiscard]] const Token* end() const { return end_; }
    [[nodiscard]] const Token& operator[](std::size_t i) const { return data_[i]; }
    [[nodiscard]] const Token& front() const { return data_[0]; }
    [[nodiscard]] const Token& back() const { return end_[-1]; }

    void reserve(std::size_t capacity)
    {
        if (capacity > this->capacity())
            grow(capacity);
    }
    // Drops the Tokens, their payloads and the kept bytes; the room stays for the next Tokens.
    void clear()
    {
        end_ = data_;
        if (!arenaEmpty()) [[unlikely]]
            resetArena();
    }
    void pop_back() { --end_; } // NOLINT(readability-identifier-naming): as std::vector says it
    // Drops the Tokens from `size` on; their payloads stay until clear().
    void truncate(std::size_t size) { end_ = data_ + std::min(this->size(), size); }

    // Appends a copy of `token`, its payload copied into this list.
    void push_back(const Token& token) // NOLINT(readability-identifier-naming)
    {
        // Copied first: `token` may be one of this list's, which growing moves.
        const Token copy(token);
        if (copy.ownsNothing()) [[likely]]
            new (slot()) Token(copy);
        else
            pushCopied(copy);
    }
    void append(const TokenList& other)
    {
        const std::size_t count = other.size();
        reserve(size() + count);
        for (std::size_t i = 0; i < count; ++i)
            push_back(other.data_[i]);
    }
    // A case without a payload.
    void emplace_back(Token::Kind kind) { new (slot()) Token(kind); } // NOLINT(readability-identifier-naming)
    // A number or a labelled pair (Token::flag, number and the pairs); a second number beyond 32 bits is
    // kept in the arena.
    void emplace_back(Token::Kind kind, std::int64_t first, std::int64_t second) // NOLINT
    {
        if (Token::fitsInline(second)) [[likely]]
            new (slot()) Token(kind, first, static_cast<std::int32_t>(second));
        else
            pushWidePair(kind, first, second);
    }
    // The same for a second number known to fit 32 bits: without the check, small enough to be inlined
    // into the scanner's short paths.
    void emplaceShortPair(Token::Kind kind, std::int64_t first, std::int32_t second)
    {
        new (slot()) Token(kind, first, second);
    }
    // Text in bytes this list keeps (`keep`): the scanner's runs of the chunk it scans (at most a terabyte).
    void emplace_back(Token::Kind kind, Token::Borrowed text) // NOLINT(readability-identifier-naming)
    {
        new (slot()) Token(kind, text);
    }
    // Text copied into the arena.
    void pushText(Token::Kind kind, std::string_view text);

    // Appends up to `most` Tokens without a payload of their own (numbers, pairs, compact colours) into
    // room made once: without a check for room and a store of the end each, for a step that appends a
    // few at a time (SGR's colours and styles). The list ends after them at `finish()`, and nothing else
    // appends to it in between.
    class Writer
    {
      public:
        Writer(TokenList& list, std::size_t most) : list_(list)
        {
            if (static_cast<std::size_t>(list.limit_ - list.end_) < most) [[unlikely]]
                list.grow(std::max(list.size() + most, list.capacity() * 2));
            at_ = list.end_;
        }
        void emplace(Token::Kind kind) { new (at_++) Token(kind, Token::NoPayload{}); }
        void emplace(Token::Kind kind, std::int64_t first, std::int32_t second)
        {
            new (at_++) Token(kind, first, second);
        }
        // A Token that owns nothing (Token::opaqueColor's).
        void push(const Token& token) { new (at_++) Token(token); }
        void finish() { list_.end_ = at_; }

      private:
        TokenList& list_;
        Token* at_;
    };
    // Keeps `bytes` until the list is cleared, so that its Tokens may refer to them.
    void keep(std::shared_ptr<const std::string> bytes) { kept_.push_back(std::move(bytes)); }

    friend bool operator==(const TokenList& a, const TokenList& b);

  private:
    // Held as pointers rather than a size, so that an append is a compare and an increment.
    Token* slot()
    {
        if (end_ == limit_) [[unlikely]]
            grow(data_ == limit_ ? 16 : capacity() * 2);
        return end_++;
    }
    [[gnu::cold, gnu::noinline]] void grow(std::size_t capacity);
    [[gnu::cold, gnu::noinline]] void pushCopied(Token token);
    [[gnu::cold, gnu::noinline]] void pushWidePair(Token::Kind kind, std::int64_t first, std::int64_t second);
    [[nodiscard]] bool arenaEmpty() const { return kept_.empty() && boxes_.empty() && used_ == 0; }
    [[gnu::cold, gnu::noinline]] void resetArena();
    void* allocate(std::size_t size, std::size_t alignment);
    const Token::Box* box(Token::Box&& box);
    void release();

    Token* data_ = nullptr;
    Token* end_ = nullptr;   // after the last Token
    Token* limit_ = nullptr; // after the room
    // The arena: blocks of bytes, the last one being filled; the first is kept across clear().
    struct Block
    {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size = 0;
    };
    std::vector<Block> blocks_;
    std::size_t used_ = 0; // bytes used of the last block
    // Boxes in the arena, destroyed when the list is cleared.
    std::vector<Token::Box*> boxes_;
    std::vector<std::shared_ptr<const std::string>> kept_;
};

} // namespace vavudud
