#pragma once

#include <Dispatch/Dispatch.hpp>

namespace misc
{

// Runs the closure at once when called on the main thread, otherwise synchronously on the main queue.
// Never call it from a thread the main thread is waiting for.
using dispatch::runOnMainThreadSync;

} // namespace misc
