/*
 * Converts typed call arguments to and from Json values, with one Coder specialization per
 * argument type. encodeValues and decodeValues walk a parameter pack in order, building or reading
 * one Json array, and they stop at the first value that fails. Descriptors travel beside the Json:
 * encoding collects them in an EncodeContext, and decoding draws them from a DecodeContext. Reply
 * wraps a callback so that its shared copies answer at most once, and a drop action runs when none
 * of them answered. IsReply recognizes a Reply so its argument types can be read.
 */
#pragma once
// Typed arguments to and from their wire form. Each argument type has a Coder; a message's arguments are
// decoded by the declaration of the method they are for, so a value of the wrong type, a missing or an
// extra argument, or a descriptor index used twice makes the whole message malformed.

#include "Xpc/Values.hpp"
#include "Xpc/Wire.hpp"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace xpc
{

using Data = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
using Dictionary = std::map<std::string, std::string>;

// Descriptors going out: the encoder sends duplicates, so the caller may close its handles right after the
// call returns.
struct EncodeContext
{
    std::vector<velk::UniqueFd> descriptors;
    [[nodiscard]] velk::Expected<std::size_t> add(int fd);
};

// Descriptors that came with a frame; each may be taken once. What nobody takes is closed with the frame.
struct DecodeContext
{
    std::vector<velk::UniqueFd> descriptors;
    [[nodiscard]] velk::Expected<velk::UniqueFd> take(const Json& index);
};

// Builds the failure that the type checks below return; for example, "a boolean" gives the reason
// "expected a boolean".
[[nodiscard]] inline velk::Unexpected badArgument(const char* expected)
{
    return velk::fail(velk::Error::decode("decode argument", std::string("expected ") + expected));
}

template <class T>
struct Coder;

template <>
struct Coder<bool>
{
    static velk::Expected<Json> encode(bool value, EncodeContext&) { return Json(value); }
    static velk::Expected<bool> decode(const Json& json, DecodeContext&)
    {
        // Only a Json boolean is accepted; a number such as 1 is refused rather than converted.
        if (!json.is_boolean())
            return badArgument("a boolean");
        return json.get<bool>();
    }
};

// Covers integral types other than bool; bool has its own specialization above, and excluding it
// keeps the two from matching at once.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct Coder<T>
{
    static velk::Expected<Json> encode(T value, EncodeContext&) { return Json(value); }
    static velk::Expected<T> decode(const Json& json, DecodeContext&)
    {
        // Non-negative integers are checked against T's maximum first: for std::uint16_t, 70000 is
        // refused and 65535 passes.
        if (json.is_number_unsigned())
        {
            auto value = json.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return badArgument("an integer in range");
            return static_cast<T>(value);
        }
        // Only integers held as signed reach this branch, because unsigned ones returned above;
        // for std::int32_t, -5 passes, while an unsigned T refuses any signed value.
        if (json.is_number_integer())
        {
            auto value = json.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>)
                return badArgument("an unsigned integer");
            else if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
                return badArgument("an integer in range");
            return static_cast<T>(value);
        }
        // Floats, texts and every other kind land here, so 3.0 is refused as an integer.
        return badArgument("an integer");
    }
};

template <>
struct Coder<double>
{
    static velk::Expected<Json> encode(double value, EncodeContext&) { return Json(value); }
    static velk::Expected<double> decode(const Json& json, DecodeContext&)
    {
        // Integers are refused: 3 fails while 3.0 passes, so a sender must encode a double as a
        // float.
        if (!json.is_number_float())
            return badArgument("a floating-point number");
        return json.get<double>();
    }
};

template <>
struct Coder<std::string>
{
    static velk::Expected<Json> encode(const std::string& value, EncodeContext&) { return Json(value); }
    static velk::Expected<std::string> decode(const Json& json, DecodeContext&)
    {
        if (!json.is_string())
            return badArgument("a text");
        return json.get<std::string>();
    }
};

template <>
struct Coder<Data>
{
    static velk::Expected<Json> encode(const Data& value, EncodeContext&) { return Json::binary(value); }
    static velk::Expected<Data> decode(const Json& json, DecodeContext&)
    {
        // Bytes must arrive as a Json binary value; an array of numbers is refused.
        if (!json.is_binary())
            return badArgument("bytes");
        return Data(json.get_binary().begin(), json.get_binary().end());
    }
};

template <>
struct Coder<Strings>
{
    static velk::Expected<Json> encode(const Strings& value, EncodeContext&) { return Json(value); }
    static velk::Expected<Strings> decode(const Json& json, DecodeContext&)
    {
        // An empty array gives an empty list; a single item that is not a text makes the whole
        // list fail.
        if (!json.is_array())
            return badArgument("a list of texts");
        Strings out;
        out.reserve(json.size());
        for (const auto& item : json)
        {
            if (!item.is_string())
                return badArgument("a list of texts");
            out.push_back(item.get<std::string>());
        }
        return out;
    }
};

template <>
struct Coder<Dictionary>
{
    static velk::Expected<Json> encode(const Dictionary& value, EncodeContext&) { return Json(value); }
    static velk::Expected<Dictionary> decode(const Json& json, DecodeContext&)
    {
        // Json object keys are already texts, so only the values are checked; an empty object
        // gives an empty map.
        if (!json.is_object())
            return badArgument("a dictionary of texts");
        Dictionary out;
        for (const auto& [key, item] : json.items())
        {
            if (!item.is_string())
                return badArgument("a dictionary of texts");
            out.emplace(key, item.get<std::string>());
        }
        return out;
    }
};

// nil travels as null.
template <class T>
struct Coder<std::optional<T>>
{
    static velk::Expected<Json> encode(const std::optional<T>& value, EncodeContext& context)
    {
        if (!value)
            return Json(nullptr);
        return Coder<T>::encode(*value, context);
    }
    static velk::Expected<std::optional<T>> decode(const Json& json, DecodeContext& context)
    {
        // Null becomes an empty optional before the inner Coder is asked, so Coder<T> never sees
        // null here; any other value must decode as T, or its error is passed on.
        if (json.is_null())
            return std::optional<T>();
        auto value = Coder<T>::decode(json, context);
        if (!value)
            return velk::fail(value.error());
        return std::optional<T>(std::move(*value));
    }
};

template <>
struct Coder<FileHandle>
{
    static velk::Expected<Json> encode(const FileHandle& value, EncodeContext& context);
    static velk::Expected<FileHandle> decode(const Json& json, DecodeContext& context);
};

template <>
struct Coder<Endpoint>
{
    static velk::Expected<Json> encode(const Endpoint& value, EncodeContext& context);
    static velk::Expected<Endpoint> decode(const Json& json, DecodeContext& context);
};

// A reply block. Copies share one state: the first call answers, later calls do nothing, and when the last
// copy goes without a call the drop action runs once. Callable from any thread.
template <class... Ts>
class Reply
{
  public:
    using Function = std::function<void(Ts...)>;

    Reply() = default;
    // The constraint keeps a Reply argument from matching this template, so copies go to the copy
    // constructor and share one state instead of one Reply wrapping another.
    template <class F>
    requires std::invocable<F&, Ts...> &&(!std::same_as<std::remove_cvref_t<F>, Reply>)
        Reply(F&& function, std::function<void()> onDrop = {}) // NOLINT: a block converts implicitly
        : state_(std::make_shared<State>(Function(std::forward<F>(function)), std::move(onDrop)))
    {
    }

    template <class... Us>
    requires(sizeof...(Us) == sizeof...(Ts)) void operator()(Us&&... values) const
    {
        // exchange returns the earlier flag, so of two racing calls only the first sees false and
        // runs the function; a default-made Reply has no state and ignores calls.
        if (state_ && !state_->called.exchange(true))
            state_->function(std::forward<Us>(values)...);
    }
    // False only for a default-made Reply, which has no state.
    explicit operator bool() const { return state_ != nullptr; }

  private:
    struct State
    {
        State(Function f, std::function<void()> d) : function(std::move(f)), onDrop(std::move(d)) {}
        // Runs when the last copy releases the shared state, so an answer that was never given
        // triggers onDrop just once.
        ~State()
        {
            if (!called.load() && onDrop)
                onDrop();
        }
        std::atomic<bool> called{false};
        Function function;
        std::function<void()> onDrop;
    };
    std::shared_ptr<State> state_;
};

template <class T>
struct IsReply : std::false_type
{
};
// Values lists the reply's argument types as a tuple, so an answer can be decoded into them.
template <class... Ts>
struct IsReply<Reply<Ts...>> : std::true_type
{
    using Values = std::tuple<Ts...>;
};

// Encodes values in order as one argument array.
template <class... Ts>
velk::Expected<Json> encodeValues(EncodeContext& context, const Ts&... values)
{
    Json array = Json::array();
    // Starts as success; after the first failure the remaining values are skipped, and the partial
    // array is not returned.
    velk::Expected<void> status;
    auto one = [&](const auto& value) {
        if (!status)
            return;
        auto encoded = Coder<std::remove_cvref_t<decltype(value)>>::encode(value, context);
        if (!encoded)
            status = velk::fail(encoded.error());
        else
            array.push_back(std::move(*encoded));
    };
    (one(values), ...);
    (void)one;
    if (!status)
        return velk::fail(status.error());
    return array;
}

// Decodes exactly sizeof...(Ts) values from an argument array.
template <class... Ts>
velk::Expected<std::tuple<Ts...>> decodeValues(const Json& array, DecodeContext& context)
{
    // The count must match exactly: for <bool, std::int32_t>, [true, 5] decodes, while [true] or
    // [true, 5, 6] fails before any value is read.
    if (!array.is_array() || array.size() != sizeof...(Ts))
        return velk::fail(velk::Error::decode("decode arguments",
                                              "expected " + std::to_string(sizeof...(Ts)) + " arguments"));
    return [&]<std::size_t... I>(std::index_sequence<I...>)->velk::Expected<std::tuple<Ts...>>
    {
        // Optionals hold the decoded values, so T needs no default constructor; a slot is filled
        // only when its value decoded.
        std::tuple<std::optional<Ts>...> slots;
        velk::Expected<void> status;
        auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
            if (!status)
                return;
            using T = std::tuple_element_t<N, std::tuple<Ts...>>;
            // Values decode in index order, so with [true, "x"] index 0 is decoded, index 1 fails,
            // and the decoded bool is discarded.
            auto value = Coder<T>::decode(array[N], context);
            if (!value)
                status = velk::fail(value.error());
            else
                std::get<N>(slots).emplace(std::move(*value));
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
        (void)one;
        if (!status)
            return velk::fail(status.error());
        // Reached only while status is still success, which means each slot holds a value to move
        // out.
        return std::tuple<Ts...>(std::move(*std::get<I>(slots))...);
    }
    (std::index_sequence_for<Ts...>{});
}

} // namespace xpc
