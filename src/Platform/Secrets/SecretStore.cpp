#include "Platform/Secrets/SecretStore.hpp"

#include "Core/SerialQueue.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace quillmere {

namespace {

const SecretSchema* genericPasswordSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.quillmere.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Small owners for the GLib objects of one call.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
    GError** out() { return &error; }
};

struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& account)
        : table(secret_attributes_build(genericPasswordSchema(), "service", service.c_str(), "account", account.c_str(),
                                        nullptr)) {}
    ~Attributes() { g_hash_table_unref(table); }
};

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
    bool empty() const { return items == nullptr; }
};

bool isUnavailable(const GError* error) {
    if (error == nullptr) return false;
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_DISCONNECTED ||
               error->code == G_DBUS_ERROR_FILE_NOT_FOUND || error->code == G_DBUS_ERROR_NO_SERVER ||
               error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
               error->code == G_DBUS_ERROR_UNKNOWN_METHOD;
    }
    return error->domain == G_IO_ERROR &&
           (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_NOT_FOUND ||
            error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_BROKEN_PIPE);
}

// A cancellable that cancels itself when its time runs out, so that a Secret Service which
// is on the bus but never answers holds no call for longer than that.
class CallDeadline {
public:
    explicit CallDeadline(double seconds) : token_(std::make_shared<Token>()) {
        token_->cancellable = g_cancellable_new();
        deadlineQueue().postAfter(seconds, [token = token_] {
            std::lock_guard lock(token->mutex);
            if (token->finished) return;
            token->expired = true;
            g_cancellable_cancel(token->cancellable);
        });
    }
    ~CallDeadline() {
        std::lock_guard lock(token_->mutex);
        token_->finished = true;
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return token_->cancellable; }
    bool expired() const {
        std::lock_guard lock(token_->mutex);
        return token_->expired;
    }

private:
    struct Token {
        std::mutex mutex;
        GCancellable* cancellable = nullptr;
        bool finished = false;
        bool expired = false;
        ~Token() { g_object_unref(cancellable); }
    };
    static SerialQueue& deadlineQueue() {
        static SerialQueue* const queue = new SerialQueue("app.quillmere.secret-store-deadlines");
        return *queue;
    }
    std::shared_ptr<Token> token_;
};

}  // namespace

struct SecretStore::State {
    mutable std::mutex mutex;
    std::string alias = SECRET_COLLECTION_DEFAULT;
    bool interactionAllowed = true;
    double callTimeLimit = SecretStore::kDefaultCallTimeLimitSeconds;
    SecretService* service = nullptr;

    ~State() {
        if (service != nullptr) g_object_unref(service);
    }

    // A connection to the Secret Service, opened on first need and dropped when it stops answering.
    SecretService* connect(std::int32_t& status) {
        if (service != nullptr) return service;
        ErrorHolder e;
        CallDeadline deadline(callTimeLimit);
        service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                           deadline.cancellable(), e.out());
        if (service == nullptr) status = SecretStatus::notAvailable;
        return service;
    }

    // Unlocking may wait on a person at a prompt; everything else only on the service.
    double limitFor(bool mayPrompt) const { return mayPrompt ? std::max(callTimeLimit, 120.0) : callTimeLimit; }

    std::int32_t statusFor(const GError* error, const CallDeadline& deadline) {
        if (deadline.expired()) {
            // Not answering in time is not answering at all; the next call connects again.
            if (service != nullptr) g_object_unref(service);
            service = nullptr;
            return SecretStatus::notAvailable;
        }
        return statusFor(error);
    }

    std::int32_t statusFor(const GError* error) {
        if (error == nullptr) return SecretStatus::ioError;
        if (isUnavailable(error)) {
            if (service != nullptr) g_object_unref(service);
            service = nullptr;
            return SecretStatus::notAvailable;
        }
        if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
            return SecretStatus::interactionNotAllowed;
        if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return SecretStatus::authFailed;
        return SecretStatus::ioError;
    }

    std::int32_t search(const std::string& serviceName, const std::string& account, bool loadSecrets, ItemList& out) {
        std::int32_t status = SecretStatus::success;
        SecretService* s = connect(status);
        if (s == nullptr) return status;
        Attributes attributes(serviceName, account);
        int flags = SECRET_SEARCH_ALL;
        if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
        if (loadSecrets && interactionAllowed) flags |= SECRET_SEARCH_UNLOCK;
        ErrorHolder e;
        CallDeadline deadline(limitFor(loadSecrets && interactionAllowed));
        out.items = secret_service_search_sync(s, genericPasswordSchema(), attributes.table,
                                               static_cast<SecretSearchFlags>(flags), deadline.cancellable(), e.out());
        if (e.error != nullptr) return statusFor(e.error, deadline);
        return SecretStatus::success;
    }

    // Unlocks an item or collection, which may show a prompt: only when interaction is allowed.
    std::int32_t ensureUnlocked(gpointer object, bool locked) {
        if (!locked) return SecretStatus::success;
        if (!interactionAllowed) return SecretStatus::interactionNotAllowed;
        GList objects{object, nullptr, nullptr};
        GList* unlocked = nullptr;
        ErrorHolder e;
        CallDeadline deadline(limitFor(true));
        const int count = secret_service_unlock_sync(service, &objects, deadline.cancellable(), &unlocked, e.out());
        g_list_free_full(unlocked, g_object_unref);
        if (e.error != nullptr) return statusFor(e.error, deadline);
        return count > 0 ? SecretStatus::success : SecretStatus::authFailed;
    }
};

SecretStore::SecretStore() : state_(new State) {}
SecretStore::~SecretStore() { delete state_; }

SecretStore& SecretStore::shared() {
    static SecretStore* const store = new SecretStore();  // lives for the process
    return *store;
}

void SecretStore::useCollectionAlias(const std::string& alias) {
    std::lock_guard lock(state_->mutex);
    state_->alias = alias;
}

std::string SecretStore::collectionAlias() const {
    std::lock_guard lock(state_->mutex);
    return state_->alias;
}

void SecretStore::setUserInteractionAllowed(bool allowed) {
    std::lock_guard lock(state_->mutex);
    state_->interactionAllowed = allowed;
}

void SecretStore::setCallTimeLimit(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->callTimeLimit = seconds;
}

bool SecretStore::userInteractionAllowed() const {
    std::lock_guard lock(state_->mutex);
    return state_->interactionAllowed;
}

SecretStore::ReadResult SecretStore::copy(const std::string& service, const std::string& account) {
    std::lock_guard lock(state_->mutex);
    ItemList found;
    ReadResult result;
    result.status = state_->search(service, account, true, found);
    if (result.status != SecretStatus::success) return result;
    if (found.empty()) {
        result.status = SecretStatus::itemNotFound;
        return result;
    }
    // Prefer an item that is already open; a locked one needs an unlock first.
    SecretItem* item = SECRET_ITEM(found.items->data);
    for (GList* l = found.items; l != nullptr; l = l->next) {
        if (!secret_item_get_locked(SECRET_ITEM(l->data))) {
            item = SECRET_ITEM(l->data);
            break;
        }
    }
    if (secret_item_get_locked(item)) {
        result.status = state_->interactionAllowed ? SecretStatus::authFailed : SecretStatus::interactionNotAllowed;
        return result;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
        ErrorHolder e;
        CallDeadline deadline(state_->callTimeLimit);
        if (!secret_item_load_secret_sync(item, deadline.cancellable(), e.out())) {
            result.status = state_->statusFor(e.error, deadline);
            return result;
        }
        value = secret_item_get_secret(item);
    }
    if (value == nullptr) {
        result.status = SecretStatus::ioError;
        return result;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    result.data = std::string(bytes, length);
    secret_value_unref(value);
    result.status = SecretStatus::success;
    return result;
}

std::int32_t SecretStore::add(const std::string& service, const std::string& account, const std::string& data) {
    std::lock_guard lock(state_->mutex);
    ItemList existing;
    if (auto status = state_->search(service, account, false, existing); status != SecretStatus::success) return status;
    if (!existing.empty()) return SecretStatus::duplicateItem;

    ErrorHolder e;
    CallDeadline aliasDeadline(state_->callTimeLimit);
    SecretCollection* collection = secret_collection_for_alias_sync(
        state_->service, state_->alias.c_str(), SECRET_COLLECTION_NONE, aliasDeadline.cancellable(), e.out());
    if (e.error != nullptr) return state_->statusFor(e.error, aliasDeadline);
    if (collection == nullptr) {
        // Making a new default collection asks the user for its password.
        return state_->interactionAllowed ? SecretStatus::noDefaultCollection : SecretStatus::interactionNotAllowed;
    }
    std::int32_t status = state_->ensureUnlocked(collection, secret_collection_get_locked(collection));
    if (status == SecretStatus::success) {
        Attributes attributes(service, account);
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        const std::string label = account + " (" + service + ")";
        ErrorHolder createError;
        CallDeadline deadline(state_->callTimeLimit);
        SecretItem* item =
            secret_item_create_sync(collection, genericPasswordSchema(), attributes.table, label.c_str(), value,
                                    SECRET_ITEM_CREATE_NONE, deadline.cancellable(), createError.out());
        secret_value_unref(value);
        if (item != nullptr) {
            g_object_unref(item);
        } else {
            status = state_->statusFor(createError.error, deadline);
        }
    }
    g_object_unref(collection);
    return status;
}

std::int32_t SecretStore::update(const std::string& service, const std::string& account, const std::string& data) {
    std::lock_guard lock(state_->mutex);
    ItemList existing;
    if (auto status = state_->search(service, account, false, existing); status != SecretStatus::success) return status;
    if (existing.empty()) return SecretStatus::itemNotFound;
    SecretItem* item = SECRET_ITEM(existing.items->data);
    if (auto status = state_->ensureUnlocked(item, secret_item_get_locked(item)); status != SecretStatus::success)
        return status;
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    ErrorHolder e;
    CallDeadline deadline(state_->callTimeLimit);
    const bool ok = secret_item_set_secret_sync(item, value, deadline.cancellable(), e.out());
    secret_value_unref(value);
    return ok ? SecretStatus::success : state_->statusFor(e.error, deadline);
}

std::int32_t SecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(state_->mutex);
    ItemList existing;
    if (auto status = state_->search(service, account, false, existing); status != SecretStatus::success) return status;
    if (existing.empty()) return SecretStatus::itemNotFound;
    std::int32_t result = SecretStatus::success;
    for (GList* l = existing.items; l != nullptr; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        if (auto status = state_->ensureUnlocked(item, secret_item_get_locked(item)); status != SecretStatus::success) {
            result = status;
            continue;
        }
        ErrorHolder e;
        CallDeadline deadline(state_->callTimeLimit);
        if (!secret_item_delete_sync(item, deadline.cancellable(), e.out()))
            result = state_->statusFor(e.error, deadline);
    }
    return result;
}

}  // namespace quillmere
