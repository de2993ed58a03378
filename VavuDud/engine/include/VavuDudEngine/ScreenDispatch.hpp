#pragma once
// The screen Tokens: everything a Token does to one Engine alone. The Terminal's executor hands every
// Token here first and keeps for itself what needs more than the engine (reports, the window, the
// clipboard, the title, the bell, the screen switch, resizes asked by the host, theme, font, full reset).
// The fuzzer and the tests drive a view-less engine through the same function.

#include <VavuDudEngine/Engine.hpp>
#include <VavuDudEngine/Token.hpp>

namespace vavudud
{

// Applies `token` to `engine`. No queue, no view, no delegate is touched (only the engine's own storage
// edits are scheduled). Returns false, changing nothing, when `token` is not a screen Token.
// Running queue of the engine's terminal.
bool applyScreenToken(Engine& engine, const Token& token);

} // namespace vavudud
