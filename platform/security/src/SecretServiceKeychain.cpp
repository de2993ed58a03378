#include "Security/Keychain.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace security
{

namespace
{

constexpr const char* ClassInternetPassword = "inet";
constexpr const char* ClassGenericPassword = "genp";

const SecretSchema* schema()
{
    // Matching is by the attributes given: absent ones match anything, so port-less lookups filter
    // themselves (see findInternetPassword).
    static const SecretSchema ItemSchema = {
        "io.velkssh.keychain-item",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"class", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
            {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"authentication-type", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &ItemSchema;
}

struct HashTableDeleter
{
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ErrorDeleter
{
    void operator()(GError* error) const { g_error_free(error); }
};

HashTable newAttributes()
{
    return HashTable(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void put(GHashTable* table, const char* name, const std::string& value)
{
    g_hash_table_replace(table, g_strdup(name), g_strdup(value.c_str()));
}

HashTable internetAttributes(const InternetPasswordKey& key)
{
    auto table = newAttributes();
    put(table.get(), "class", ClassInternetPassword);
    put(table.get(), "server", key.server);
    if (key.port)
        put(table.get(), "port", std::to_string(*key.port));
    put(table.get(), "protocol", "ssh");
    put(table.get(), "authentication-type", "default");
    put(table.get(), "account", key.account);
    put(table.get(), "access-group", PasswordsAccessGroup);
    return table;
}

HashTable genericAttributes(const std::string& service, const std::string& account)
{
    auto table = newAttributes();
    put(table.get(), "class", ClassGenericPassword);
    put(table.get(), "service", service);
    put(table.get(), "account", account);
    put(table.get(), "access-group", PasswordsAccessGroup);
    return table;
}

std::optional<std::int64_t> portOf(GHashTable* attributes)
{
    const auto* text = static_cast<const char*>(g_hash_table_lookup(attributes, "port"));
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0')
        return std::nullopt;
    return value;
}

// A session bus exists: an address is given, or the per-user bus socket is there. Checked first so that
// a session without one never tries to start a bus.
bool hasSessionBus()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

class SecretServiceKeychain final : public Keychain
{
  public:
    SecretServiceKeychain()
    {
        if (!hasSessionBus())
            return;
        GError* error = nullptr;
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (error)
            g_error_free(error);
    }
    ~SecretServiceKeychain() override
    {
        if (service_)
            g_object_unref(service_);
    }
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    bool isAvailable() const override { return service_ != nullptr; }

    std::optional<FoundItem> findInternetPassword(const InternetPasswordKey& key) override
    {
        std::optional<FoundItem> found;
        forEachItem(internetAttributes(key).get(), [&](SecretItem* item, GHashTable* attributes) {
            auto port = portOf(attributes);
            // Without a port only the port-less form answers: a superset match of another port is not it.
            if (!key.port && port.value_or(0) != 0)
                return false;
            auto value = secretText(item);
            if (!value)
                return false;
            found = FoundItem{std::move(*value), port};
            return true;
        });
        return found;
    }

    bool storeInternetPassword(const InternetPasswordKey& key, const std::string& label,
                               const std::string& description, const std::string& value) override
    {
        auto attributes = internetAttributes(key);
        put(attributes.get(), "description", description);
        put(attributes.get(), "synchronizable", "yes");
        return store(internetAttributes(key).get(), attributes.get(), !key.port, label, value);
    }

    bool removeInternetPassword(const InternetPasswordKey& key) override
    {
        bool removed = false;
        forEachItem(internetAttributes(key).get(), [&](SecretItem* item, GHashTable* attributes) {
            if (!key.port && portOf(attributes).value_or(0) != 0)
                return false;
            GError* error = nullptr;
            if (secret_item_delete_sync(item, nullptr, &error))
                removed = true;
            if (error)
                g_error_free(error);
            return false;
        });
        return removed;
    }

    std::optional<std::string> findGenericPassword(const std::string& service,
                                                   const std::string& account) override
    {
        std::optional<std::string> found;
        forEachItem(genericAttributes(service, account).get(), [&](SecretItem* item, GHashTable*) {
            found = secretText(item);
            return found.has_value();
        });
        return found;
    }

    bool storeGenericPassword(const std::string& service, const std::string& account,
                              const std::string& label, const std::string& description,
                              const std::string& value) override
    {
        auto attributes = genericAttributes(service, account);
        put(attributes.get(), "description", description);
        put(attributes.get(), "synchronizable", "yes");
        return store(genericAttributes(service, account).get(), attributes.get(), false, label, value);
    }

  private:
    // Visits the unlocked items matching `attributes` until `visit` answers true. Locked items are
    // skipped: unlocking would ask the user in a prompt of the keyring's own.
    template <class Visit>
    void forEachItem(GHashTable* attributes, Visit&& visit)
    {
        if (!service_)
            return;
        GError* error = nullptr;
        GList* items = secret_service_search_sync(
            service_, schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
        if (error)
        {
            g_error_free(error);
            return;
        }
        for (GList* node = items; node; node = node->next)
        {
            auto* item = static_cast<SecretItem*>(node->data);
            HashTable itemAttributes(secret_item_get_attributes(item));
            if (visit(item, itemAttributes.get()))
                break;
        }
        g_list_free_full(items, g_object_unref);
    }

    static std::optional<std::string> secretText(SecretItem* item)
    {
        SecretValue* value = secret_item_get_secret(item);
        if (!value)
            return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> text;
        if (bytes)
            text.emplace(bytes, length);
        secret_value_unref(value);
        return text;
    }

    // Updates the item that matches exactly (a port-less key never takes an item with a port), or
    // creates one: the service's own replace would match a superset and overwrite another port's item.
    bool store(GHashTable* identifying, GHashTable* attributes, bool portless, const std::string& label,
               const std::string& value)
    {
        if (!service_)
            return false;
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        bool stored = false;
        bool existed = false;
        forEachItem(identifying, [&](SecretItem* item, GHashTable* itemAttributes) {
            if (portless && portOf(itemAttributes).value_or(0) != 0)
                return false;
            existed = true;
            GError* error = nullptr;
            stored = secret_item_set_secret_sync(item, secret, nullptr, &error);
            if (error)
                g_error_free(error);
            if (stored)
            {
                secret_item_set_label_sync(item, label.c_str(), nullptr, &error);
                if (error)
                    g_error_free(error);
                error = nullptr;
            }
            return true;
        });
        if (!existed)
        {
            GError* error = nullptr;
            SecretCollection* collection = secret_collection_for_alias_sync(
                service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
            if (error)
                g_error_free(error);
            if (collection)
            {
                error = nullptr;
                SecretItem* item = secret_item_create_sync(collection, schema(), attributes, label.c_str(),
                                                           secret, SECRET_ITEM_CREATE_NONE, nullptr, &error);
                if (error)
                    g_error_free(error);
                stored = item != nullptr;
                if (item)
                    g_object_unref(item);
                g_object_unref(collection);
            }
        }
        secret_value_unref(secret);
        return stored;
    }

    SecretService* service_ = nullptr;
};

std::shared_ptr<Keychain>& installed()
{
    static std::shared_ptr<Keychain> keychain;
    return keychain;
}

} // namespace

std::shared_ptr<Keychain> makeSecretServiceKeychain() { return std::make_shared<SecretServiceKeychain>(); }

Keychain& defaultKeychain()
{
    auto& keychain = installed();
    if (!keychain)
        keychain = makeSecretServiceKeychain();
    return *keychain;
}

void setDefaultKeychain(std::shared_ptr<Keychain> keychain) { installed() = std::move(keychain); }

} // namespace security
