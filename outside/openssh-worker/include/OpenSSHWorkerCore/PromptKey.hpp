#pragma once
// The key a run's prompts are answered with, behind an interface of its own: the worker loads the
// cryptography library only when a run first searches for a key (its prompt key module), not at its
// own start, which the application waits for before it can ask for the run. Tests and benchmarks that
// run ssh in their own process link the key in (OpenSSHWorkerKeys).

#include <VelkCore/Expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace worker
{

class PromptKey
{
  public:
    virtual ~PromptKey() = default;

    // The public half that travels with a prompt (PKCS#1 DER).
    [[nodiscard]] virtual const std::vector<std::uint8_t>& publicKey() const = 0;
    // Opens an answer sealed for this key and hands its plain bytes to `use`, which are wiped once it
    // returns. Refuses a malformed, altered or foreign envelope.
    [[nodiscard]] virtual velk::Expected<void> open(
        std::span<const std::uint8_t> sealed,
        const std::function<void(std::span<const std::uint8_t>)>& use) const = 0;
};

// Searches for a new key while `carryOn` says so (asked at every candidate prime, on the searching
// thread); any thread.
using MakePromptKey =
    std::function<velk::Expected<std::shared_ptr<const PromptKey>>(const std::function<bool()>& carryOn)>;

// The key made in this process (OpenSSHWorkerKeys).
[[nodiscard]] velk::Expected<std::shared_ptr<const PromptKey>> makePromptKey(
    const std::function<bool()>& carryOn);

// What the key module exports, under the name VelkPromptKeyModule.
struct PromptKeyModule
{
    velk::Expected<std::shared_ptr<const PromptKey>> (*make)(const std::function<bool()>& carryOn);
};

} // namespace worker
