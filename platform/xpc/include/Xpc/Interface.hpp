#pragma once
// Protocols: a C++ interface (pure virtual methods returning void, a reply block last when there is one)
// plus one table that gives each method its selector. Encoding on the calling side and dispatch on the
// receiving side are generated from that table, so a selector is written once:
//
//   struct Greeter { virtual ~Greeter() = default; virtual void greet(std::string name, xpc::Reply<bool>) =
//   0; }; template <> struct xpc::Protocol<Greeter> {
//       using Base = void;
//       static constexpr std::string_view Name = "Greeter";
//       static constexpr auto Methods = std::tuple{xpc::method<&Greeter::greet>("greet:withReply:")};
//   };

#include "Xpc/Codec.hpp"

#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace xpc
{

// What the caller's reply block gets when the callee lets go of its reply without answering.
enum class DroppedReply
{
    AnswerDefaults, // called with default values (false, 0, nil), so no caller waits for ever
    Unanswered,     // never called: the protocol answers such a call by other messages
};

template <auto Member>
struct Method
{
    std::string_view selector;
    DroppedReply dropped = DroppedReply::AnswerDefaults;
};

template <auto Member>
constexpr Method<Member> method(std::string_view selector,
                                DroppedReply dropped = DroppedReply::AnswerDefaults)
{
    return Method<Member>{selector, dropped};
}

// Specialised once per protocol: Base (a protocol or void), Name, Methods.
template <class P>
struct Protocol;

template <class M>
struct MemberTraits;
template <class C, class... A>
struct MemberTraits<void (C::*)(A...)>
{
    using Class = C;
    using Parameters = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t Count = sizeof...(A);
};

template <class Tuple>
struct LastIsReply : std::false_type
{
};
template <class... A>
requires(sizeof...(A) > 0) struct LastIsReply<std::tuple<A...>>
    : IsReply<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>
{
};

// The answer channel of one incoming call; thread-safe.
class ReplySink
{
  public:
    virtual ~ReplySink() = default;
    virtual void answer(Json arguments, std::vector<velk::UniqueFd> descriptors) = 0;
    virtual void drop() = 0;
};

// The run-time form of a protocol: its selectors with their dispatch for the exported object.
class Interface
{
  public:
    using Invoke = velk::Expected<void> (*)(void* object, const Json& arguments, DecodeContext& context,
                                            std::shared_ptr<ReplySink> sink);
    struct Entry
    {
        std::string_view selector;
        bool hasReply = false;
        Invoke invoke = nullptr;
    };

    Interface(std::string_view name, const Interface* base, std::vector<Entry> entries)
        : name_(name), base_(base), entries_(std::move(entries))
    {
    }

    [[nodiscard]] std::string_view name() const { return name_; }
    [[nodiscard]] const Interface* base() const { return base_; }
    // This protocol's methods and its bases', dispatched on an object of this protocol.
    [[nodiscard]] const Entry* find(std::string_view selector) const;
    // True for the protocol itself and every protocol it derives from.
    [[nodiscard]] bool conformsTo(const Interface& other) const;

  private:
    std::string_view name_;
    const Interface* base_;
    std::vector<Entry> entries_;
};

namespace detail
{

template <auto M, class Tuple>
constexpr int indexOfMethod()
{
    return []<std::size_t... I>(std::index_sequence<I...>)
    {
        int found = -1;
        ((std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>, Method<M>> ? (found = int(I))
                                                                                         : 0),
         ...);
        return found;
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class P>
using MethodTuple = std::remove_cvref_t<decltype(Protocol<P>::Methods)>;

template <class P, auto M>
constexpr bool hasMethod()
{
    if constexpr (indexOfMethod<M, MethodTuple<P>>() >= 0)
        return true;
    else if constexpr (std::is_void_v<typename Protocol<P>::Base>)
        return false;
    else
        return hasMethod<typename Protocol<P>::Base, M>();
}

template <class P, auto M>
constexpr const Method<M>& methodOf()
{
    constexpr int Index = indexOfMethod<M, MethodTuple<P>>();
    if constexpr (Index >= 0)
        return std::get<Index>(Protocol<P>::Methods);
    else
        return methodOf<typename Protocol<P>::Base, M>();
}

template <class... Ts>
Reply<Ts...> replyTo(const std::shared_ptr<ReplySink>& sink)
{
    return Reply<Ts...>(
        [sink](Ts... values) {
            EncodeContext context;
            auto arguments = encodeValues(context, values...);
            if (!arguments)
            {
                sink->drop();
                return;
            }
            sink->answer(std::move(*arguments), std::move(context.descriptors));
        },
        [sink] { sink->drop(); });
}

template <class Object, auto M>
velk::Expected<void> invoke(void* object, const Json& arguments, DecodeContext& context,
                            std::shared_ptr<ReplySink> sink)
{
    using Traits = MemberTraits<decltype(M)>;
    using Parameters = typename Traits::Parameters;
    auto* target = static_cast<Object*>(object);
    return [&]<std::size_t... I>(std::index_sequence<I...>)->velk::Expected<void>
    {
        if constexpr (LastIsReply<Parameters>::value)
        {
            using ReplyType = std::tuple_element_t<Traits::Count - 1, Parameters>;
            auto values = decodeValues<std::tuple_element_t<I, Parameters>...>(arguments, context);
            if (!values)
                return velk::fail(values.error());
            auto reply = [&]<class... Ts>(std::type_identity<Reply<Ts...>>) {
                return replyTo<Ts...>(sink);
            }(std::type_identity<ReplyType>{});
            (target->*M)(std::move(std::get<I>(*values))..., std::move(reply));
        }
        else
        {
            auto values = decodeValues<std::tuple_element_t<I, Parameters>...>(arguments, context);
            if (!values)
                return velk::fail(values.error());
            (target->*M)(std::move(std::get<I>(*values))...);
        }
        return {};
    }
    (std::make_index_sequence<Traits::Count - (LastIsReply<Parameters>::value ? 1 : 0)>{});
}

template <class Object, class P>
void collectEntries(std::vector<Interface::Entry>& entries)
{
    std::apply(
        [&]<auto... M>(const Method<M>&... methods) {
            (entries.push_back(Interface::Entry{
                 methods.selector, LastIsReply<typename MemberTraits<decltype(M)>::Parameters>::value,
                 &invoke<Object, M>}),
             ...);
        },
        Protocol<P>::Methods);
    if constexpr (!std::is_void_v<typename Protocol<P>::Base>)
        collectEntries<Object, typename Protocol<P>::Base>(entries);
}

template <class P>
const Interface* baseInterface();

} // namespace detail

// The one run-time interface of protocol P.
template <class P>
const Interface& interfaceOf()
{
    static const Interface Instance = [] {
        std::vector<Interface::Entry> entries;
        detail::collectEntries<P, P>(entries);
        return Interface(Protocol<P>::Name, detail::baseInterface<P>(), std::move(entries));
    }();
    return Instance;
}

template <class P>
const Interface* detail::baseInterface()
{
    if constexpr (std::is_void_v<typename Protocol<P>::Base>)
        return nullptr;
    else
        return &interfaceOf<typename Protocol<P>::Base>();
}

} // namespace xpc
