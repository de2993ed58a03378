#pragma once
// Named factories: what the designed interface files did for controllers ("Shell", "ManageProfiles",
// "MainWindowController"): a subsystem registers how to make its controller under a name, and whoever
// opens one asks for it by that name without linking the subsystem that makes it. Main thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace velk::window
{

// The names the application's openers ask for.
namespace factory
{
inline constexpr std::string_view MainWindowController = "MainWindowController";
inline constexpr std::string_view Shell = "Shell";
inline constexpr std::string_view ManageProfiles = "ManageProfiles";
// The preferences window (settings-ui registers it at start-up).
inline constexpr std::string_view Preferences = "io.velkssh.preferences.segue";
} // namespace factory

template <class Product>
class FactoryRegistry
{
  public:
    using Factory = std::function<std::unique_ptr<Product>()>;

    // The process's registry for this kind of product.
    static FactoryRegistry& shared()
    {
        static FactoryRegistry registry;
        return registry;
    }

    // A later registration under the same name replaces the earlier one (tests put fakes in).
    void registerFactory(std::string_view name, Factory factory)
    {
        factories_[std::string(name)] = std::move(factory);
    }
    void unregisterFactory(std::string_view name)
    {
        if (auto found = factories_.find(name); found != factories_.end())
            factories_.erase(found);
    }
    [[nodiscard]] bool has(std::string_view name) const { return factories_.find(name) != factories_.end(); }
    // None for a name nobody registered.
    [[nodiscard]] std::unique_ptr<Product> instantiate(std::string_view name) const
    {
        auto found = factories_.find(name);
        if (found == factories_.end() || !found->second)
            return nullptr;
        return found->second();
    }

  private:
    std::map<std::string, Factory, std::less<>> factories_;
};

} // namespace velk::window
