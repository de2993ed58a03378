#pragma once
// The channel between the askpass program and the worker that started ssh.
//
// The worker listens on a Unix socket in a private folder (0700) and names it in VELK_ASKPASS_SOCKET
// in ssh's environment, which askpass inherits. Each side checks that the other runs as the same user.
//   request:  1 byte kind (AskKind), 4 bytes prompt length (big-endian), the prompt
//   reply:    1 byte status (0 answered, 1 refused), 4 bytes answer length (big-endian), the answer
// The answer is the user's secret: neither side logs it or keeps it longer than the exchange.
//
// The same program, started under the name "ssh" as ssh's implicit ProxyCommand for a jump host, asks
// for the hop on the same socket:
//   request:  1 byte kind (Jump), 4 bytes length (big-endian), the arguments ssh gave it, each ended by
//             a zero byte; its standard input and output travel with the header (SCM_RIGHTS)
//   reply:    none; the worker closes the connection once the hop has ended

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace worker
{

inline constexpr std::string_view AskPassSocketVariable = "VELK_ASKPASS_SOCKET";

// From ssh's SSH_ASKPASS_PROMPT: a question, a yes/no permission, or a notice that needs no answer.
enum class AskKind : std::uint8_t
{
    Ask = 0,
    Confirm = 1,
    Notice = 2,
    Jump = 3,
};

// The name the askpass program answers to as a jump host's ssh.
inline constexpr std::string_view JumpProgramName = "ssh";
// A jump request carries at most this many arguments.
inline constexpr std::size_t JumpMaxArguments = 64;

enum class AskStatus : std::uint8_t
{
    Answered = 0,
    Refused = 1,
};

// Prompts and answers longer than this are refused before anything is allocated for them.
inline constexpr std::uint32_t AskPassMaxText = 64 * 1024;

// Header lengths travel big-endian.
inline void putLength(unsigned char* out, std::uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

inline std::uint32_t getLength(const unsigned char* in)
{
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

} // namespace worker
