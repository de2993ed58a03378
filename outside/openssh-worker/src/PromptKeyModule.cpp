// The prompt key module: the worker loads it, and with it the cryptography library, on its first key
// search. Only this entry is exported; the libraries linked into the module stay its own.

#include <OpenSSHWorkerCore/PromptKey.hpp>

extern "C"
    [[gnu::visibility("default")]] const worker::PromptKeyModule VelkPromptKeyModule{&worker::makePromptKey};
