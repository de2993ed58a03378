#pragma once
// The payloads a Token keeps out of line, in its owner (a TokenList's arena, a Token::Owned's room).

#include <VavuDudEngine/Token.hpp>

#include <variant>

namespace vavudud
{

struct Token::Box
{
    std::variant<Pair, WideColored, Theme, Font> payload;
};

} // namespace vavudud
