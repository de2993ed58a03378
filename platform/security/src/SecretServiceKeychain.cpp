#include "Security/Keychain.hpp"

#include <libsecret/secret.h>

#include <Logging/Logging.hpp>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

const logging::Logger& log()
{
    static const logging::Logger Instance("io.velkssh.keychain");
    return Instance;
}

constexpr const char* SecretsBusName = "org.freedesktop.secrets";

// The Secret Service as the worker thread sees it: a session opened on first use, dropped when a call
// fails or when another process now owns the service's name (the keyring daemon restarted: the old
// session is gone with it), and opened again by the next call. Worker thread only.
class Connection
{
  public:
    explicit Connection(bool hasBus) : hasBus_(hasBus) {}
    ~Connection() { reset(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The open service, or null when there is none to reach.
    SecretService* service()
    {
        if (service_ && currentOwner() != owner_)
            reset();
        if (!service_ && hasBus_)
            open();
        return service_;
    }

    // A call failed: the next one opens a new session.
    void reset()
    {
        if (service_)
            g_object_unref(service_);
        service_ = nullptr;
        owner_.clear();
    }

    // Releases `error`; a service error drops the session. True when there was an error.
    bool failed(GError* error)
    {
        if (!error)
            return false;
        log().notice("Secret Service call failed: {}", error->message ? error->message : "");
        g_error_free(error);
        reset();
        return true;
    }

  private:
    void open()
    {
        GError* error = nullptr;
        // Not the process-wide shared instance: that one keeps a session that dies with its daemon.
        service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                            nullptr, &error);
        if (error)
        {
            g_error_free(error);
            if (service_)
                g_object_unref(service_);
            service_ = nullptr;
            return;
        }
        owner_ = currentOwner();
        if (owner_.empty())
            reset();
    }

    // The unique name that owns the service's name now, empty when none does.
    std::string currentOwner() const
    {
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", SecretsBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        if (error)
        {
            g_error_free(error);
            return {};
        }
        const gchar* name = nullptr;
        g_variant_get(reply, "(&s)", &name);
        std::string owner = name ? name : "";
        g_variant_unref(reply);
        return owner;
    }

    bool hasBus_;
    SecretService* service_ = nullptr;
    std::string owner_;
};

// Visits the unlocked items matching `attributes` until `visit` answers true. Locked items are skipped:
// unlocking would ask the user in a prompt of the keyring's own.
template <class Visit>
void forEachItem(Connection& connection, GHashTable* attributes, Visit&& visit)
{
    SecretService* service = connection.service();
    if (!service)
        return;
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    if (connection.failed(error))
        return;
    for (GList* node = items; node; node = node->next)
    {
        auto* item = static_cast<SecretItem*>(node->data);
        HashTable itemAttributes(secret_item_get_attributes(item));
        if (visit(item, itemAttributes.get()))
            break;
    }
    g_list_free_full(items, g_object_unref);
}

std::optional<std::string> secretText(SecretItem* item)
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

// Updates the item that matches exactly (a port-less key never takes an item with a port), or creates
// one: the service's own replace would match a superset and overwrite another port's item.
bool store(Connection& connection, GHashTable* identifying, GHashTable* attributes, bool portless,
           const std::string& label, const std::string& value)
{
    if (!connection.service())
        return false;
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    bool stored = false;
    bool existed = false;
    forEachItem(connection, identifying, [&](SecretItem* item, GHashTable* itemAttributes) {
        if (portless && portOf(itemAttributes).value_or(0) != 0)
            return false;
        existed = true;
        GError* error = nullptr;
        stored = secret_item_set_secret_sync(item, secret, nullptr, &error);
        if (connection.failed(error))
            return true;
        if (stored)
        {
            secret_item_set_label_sync(item, label.c_str(), nullptr, &error);
            connection.failed(error);
        }
        return true;
    });
    SecretService* service = existed ? nullptr : connection.service();
    if (service)
    {
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        if (!connection.failed(error) && collection)
        {
            SecretItem* item = secret_item_create_sync(collection, schema(), attributes, label.c_str(),
                                                       secret, SECRET_ITEM_CREATE_NONE, nullptr, &error);
            connection.failed(error);
            stored = item != nullptr;
            if (item)
                g_object_unref(item);
        }
        if (collection)
            g_object_unref(collection);
    }
    secret_value_unref(secret);
    return stored;
}

// One thread that makes every Secret Service call, so that a keyring that does not answer holds that
// thread and never the caller's. A caller waits for its job at most the deadline; after a job ran over
// it, callers are answered at once ("nothing found", "not stored") until the worker is free again. A job
// that ran over still finishes: a late store still stores.
class Worker final : public std::enable_shared_from_this<Worker>
{
  public:
    explicit Worker(bool hasBus) : hasBus_(hasBus) {}

    void start()
    {
        std::thread([self = shared_from_this()] { self->loop(); }).detach();
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
    }

    // Queues a job nobody waits for.
    void post(std::function<void(Connection&)> job)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    // The job's answer, or none when the worker did not give it within `deadline`.
    template <class T>
    std::optional<T> run(std::function<T(Connection&)> job, std::chrono::milliseconds deadline)
    {
        auto answer = std::make_shared<std::promise<T>>();
        auto future = answer->get_future();
        {
            std::lock_guard lock(mutex_);
            if (overdue_ || stopping_)
                return std::nullopt;
            jobs_.emplace_back([job = std::move(job), answer](Connection& connection) {
                answer->set_value(job(connection));
            });
        }
        wake_.notify_one();
        if (future.wait_for(deadline) == std::future_status::ready)
            return future.get();
        {
            std::lock_guard lock(mutex_);
            overdue_ = true;
        }
        log().warning("The Secret Service did not answer within {} ms; going on without it",
                      deadline.count());
        return std::nullopt;
    }

  private:
    void loop()
    {
        // Replies and signals of this thread's calls are dispatched here, never on another thread's
        // context.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        {
            Connection connection(hasBus_);
            for (;;)
            {
                std::function<void(Connection&)> job;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                    if (stopping_)
                        break;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job(connection);
                while (g_main_context_iteration(context, FALSE))
                {
                }
                std::lock_guard lock(mutex_);
                if (jobs_.empty())
                    overdue_ = false;
            }
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    const bool hasBus_;
    std::mutex mutex_; // guards jobs_, stopping_ and overdue_
    std::condition_variable wake_;
    std::deque<std::function<void(Connection&)>> jobs_;
    bool stopping_ = false;
    bool overdue_ = false;
};

class SecretServiceKeychain final : public Keychain
{
  public:
    explicit SecretServiceKeychain(std::chrono::milliseconds deadline)
        : deadline_(deadline), hasBus_(hasSessionBus()), worker_(std::make_shared<Worker>(hasBus_))
    {
        worker_->start();
        // Opens the session now, so the first lookup does not wait for it.
        if (hasBus_)
            worker_->post([](Connection& c) { (void)c.service(); });
    }
    ~SecretServiceKeychain() override { worker_->stop(); }
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    bool isAvailable() const override
    {
        return hasBus_ && worker_->run<bool>([](Connection& c) { return c.service() != nullptr; }, deadline_)
                              .value_or(false);
    }

    std::optional<FoundItem> findInternetPassword(const InternetPasswordKey& key) override
    {
        return worker_
            ->run<std::optional<FoundItem>>(
                [key](Connection& connection) {
                    std::optional<FoundItem> found;
                    forEachItem(connection, internetAttributes(key).get(),
                                [&](SecretItem* item, GHashTable* attributes) {
                                    auto port = portOf(attributes);
                                    // Without a port only the port-less form answers: a superset match
                                    // of another port is not it.
                                    if (!key.port && port.value_or(0) != 0)
                                        return false;
                                    auto value = secretText(item);
                                    if (!value)
                                        return false;
                                    found = FoundItem{std::move(*value), port};
                                    return true;
                                });
                    return found;
                },
                deadline_)
            .value_or(std::nullopt);
    }

    bool storeInternetPassword(const InternetPasswordKey& key, const std::string& label,
                               const std::string& description, const std::string& value) override
    {
        return worker_
            ->run<bool>(
                [key, label, description, value](Connection& connection) {
                    auto attributes = internetAttributes(key);
                    put(attributes.get(), "description", description);
                    put(attributes.get(), "synchronizable", "yes");
                    return store(connection, internetAttributes(key).get(), attributes.get(), !key.port,
                                 label, value);
                },
                deadline_)
            .value_or(false);
    }

    bool removeInternetPassword(const InternetPasswordKey& key) override
    {
        return worker_
            ->run<bool>(
                [key](Connection& connection) {
                    bool removed = false;
                    forEachItem(connection, internetAttributes(key).get(),
                                [&](SecretItem* item, GHashTable* attributes) {
                                    if (!key.port && portOf(attributes).value_or(0) != 0)
                                        return false;
                                    GError* error = nullptr;
                                    if (secret_item_delete_sync(item, nullptr, &error))
                                        removed = true;
                                    return connection.failed(error);
                                });
                    return removed;
                },
                deadline_)
            .value_or(false);
    }

    std::optional<std::string> findGenericPassword(const std::string& service,
                                                   const std::string& account) override
    {
        return worker_
            ->run<std::optional<std::string>>(
                [service, account](Connection& connection) {
                    std::optional<std::string> found;
                    forEachItem(connection, genericAttributes(service, account).get(),
                                [&](SecretItem* item, GHashTable*) {
                                    found = secretText(item);
                                    return found.has_value();
                                });
                    return found;
                },
                deadline_)
            .value_or(std::nullopt);
    }

    bool storeGenericPassword(const std::string& service, const std::string& account,
                              const std::string& label, const std::string& description,
                              const std::string& value) override
    {
        return worker_
            ->run<bool>(
                [service, account, label, description, value](Connection& connection) {
                    auto attributes = genericAttributes(service, account);
                    put(attributes.get(), "description", description);
                    put(attributes.get(), "synchronizable", "yes");
                    return store(connection, genericAttributes(service, account).get(), attributes.get(),
                                 false, label, value);
                },
                deadline_)
            .value_or(false);
    }

  private:
    const std::chrono::milliseconds deadline_;
    const bool hasBus_;
    std::shared_ptr<Worker> worker_;
};

std::shared_ptr<Keychain>& installed()
{
    static std::shared_ptr<Keychain> keychain;
    return keychain;
}

} // namespace

std::shared_ptr<Keychain> makeSecretServiceKeychain(std::chrono::milliseconds deadline)
{
    return std::make_shared<SecretServiceKeychain>(deadline);
}

Keychain& defaultKeychain()
{
    auto& keychain = installed();
    if (!keychain)
        keychain = makeSecretServiceKeychain();
    return *keychain;
}

void setDefaultKeychain(std::shared_ptr<Keychain> keychain) { installed() = std::move(keychain); }

} // namespace security
