#include "platform/linux/keychain_libsecret.h"

#include <libsecret/secret.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tervo {
namespace {

constexpr const char* kSchemaName = "org.freedesktop.Secret.Generic";

// Lookups ignore the schema name: items made by secret-tool or other libraries may carry
// another one, or none.
SecretSchema make_lookup_schema() {
  SecretSchema schema{};
  schema.name = kSchemaName;
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

SecretSchema make_store_schema() {
  SecretSchema schema{};
  schema.name = kSchemaName;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[2] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema kLookupSchema = make_lookup_schema();
const SecretSchema kStoreSchema = make_store_schema();

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

// The attributes of one call; the texts must outlive the table.
TablePtr attributes(std::initializer_list<std::pair<const char*, const std::string*>> entries) {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [key, value] : entries) {
    g_hash_table_insert(table.get(), const_cast<char*>(key), const_cast<char*>(value->c_str()));
  }
  return table;
}

KeychainError classify(const GError* error) {
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return KeychainError::NotFound;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return KeychainError::Locked;
  // A bus whose Secret Service never starts (one that GLib launched for a session without a
  // bus activates gnome-keyring in vain) fails each call after D-Bus's 25 s: said as a
  // keyring that does not answer, not as one that is missing.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return KeychainError::TimedOut;
  }
  // Cancellation (the timeout), no bus, no provider and a vanished daemon all mean the
  // keyring cannot be reached now.
  if (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR) return KeychainError::NoAccess;
  return KeychainError::Platform;
}

// UTF-8 as the rest of the application understands it: NUL is a character like any other,
// which GLib's validator does not accept on its own.
bool is_utf8(const char* data, gsize length) {
  const char* end = data + length;
  while (data < end) {
    const gchar* stop = nullptr;
    if (g_utf8_validate(data, end - data, &stop)) return true;
    if (stop == end || *stop != '\0') return false;
    data = stop + 1;
  }
  return true;
}

// The matching items of the default collection, in the keyring's order; none when there is no
// default collection.
class Items {
 public:
  Items() = default;
  explicit Items(GList* list) : list_(list) {}
  Items(Items&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  Items& operator=(Items&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  ~Items() { g_list_free_full(list_, g_object_unref); }

  [[nodiscard]] bool empty() const { return list_ == nullptr; }
  [[nodiscard]] SecretItem* front() const { return SECRET_ITEM(list_->data); }
  template <class F>
  void each(F f) const {
    for (GList* l = list_; l; l = l->next) f(SECRET_ITEM(l->data));
  }

 private:
  GList* list_ = nullptr;
};

using Result = std::expected<std::string, KeychainError>;

}  // namespace

// Owns a thread with its own GLib main context, on which every libsecret call is made, and
// the connection to the service, which lives on that context. Signals of the service
// (a restarted daemon, changed collections) are handled there between calls.
class LibsecretKeychain::Worker {
 public:
  explicit Worker(std::chrono::milliseconds timeout)
      : timeout_(timeout), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      service_.reset();
      // Let what the service leaves behind on the context run out before it goes.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }

  ~Worker() {
    // Quitting from inside the loop: a quit sent before the loop runs would be lost.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs the operation on the worker thread and waits for it at most the timeout; then the
  // operation is cancelled and the answer is TimedOut.
  Result run(std::function<Result(Worker&, GCancellable*)> operation) {
    struct Job {
      std::function<Result(Worker&, GCancellable*)> operation;
      ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
      std::promise<Result> answer;
    };
    auto job = std::make_shared<Job>();
    job->operation = std::move(operation);
    auto answer = job->answer.get_future();
    post([this, job] {
      // A job whose caller gave up while it waited is not started at all.
      if (g_cancellable_is_cancelled(job->cancellable.get())) {
        job->answer.set_value(std::unexpected(KeychainError::NoAccess));
        return;
      }
      job->answer.set_value(job->operation(*this, job->cancellable.get()));
    });
    if (answer.wait_for(timeout_) != std::future_status::ready) {
      g_cancellable_cancel(job->cancellable.get());
      return std::unexpected(KeychainError::TimedOut);
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::unexpected(KeychainError::NoAccess);  // the worker ended first
    }
  }

  // The matching items of the default collection. On the worker thread only.
  std::expected<Items, KeychainError> find(std::string_view service, std::string_view account, SecretSearchFlags flags,
                                           GCancellable* cancellable) {
    auto secret_service = connect(cancellable);
    if (!secret_service) return std::unexpected(secret_service.error());
    GError* raw_error = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        *secret_service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw_error));
    if (raw_error) return std::unexpected(fail(ErrorPtr(raw_error)));
    if (!collection) return Items{};

    const std::string service_text(service), account_text(account);
    auto table = attributes({{"service", &service_text}, {"username", &account_text}});
    GList* list = secret_collection_search_sync(collection.get(), &kLookupSchema, table.get(), flags, cancellable,
                                                &raw_error);
    if (raw_error) return std::unexpected(fail(ErrorPtr(raw_error)));
    return Items(list);
  }

  // Creates an item in the default collection (which the service creates when missing).
  Result create(std::string_view service, std::string_view account, SecretValue* value, GCancellable* cancellable) {
    auto secret_service = connect(cancellable);
    if (!secret_service) return std::unexpected(secret_service.error());
    const std::string service_text(service), account_text(account);
    auto table =
        attributes({{"service", &service_text}, {"username", &account_text}, {"application", &service_text}});
    // The Secret Service insists on a label; this one tells the user in a keyring manager
    // what the item is. Lookups never use it.
    const std::string label = fmt::format("{} {}", service, account);
    GError* raw_error = nullptr;
    if (!secret_service_store_sync(*secret_service, &kStoreSchema, table.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value, cancellable, &raw_error)) {
      return std::unexpected(fail(ErrorPtr(raw_error)));
    }
    return std::string();
  }

  KeychainError fail(ErrorPtr error) {
    const KeychainError kind = error ? classify(error.get()) : KeychainError::Platform;
    // A daemon that went away or restarted does not know our session any more; the next call
    // connects again.
    if (kind != KeychainError::NotFound) service_.reset();
    return kind;
  }

 private:
  template <class F>
  void post(F task) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<F*>(data))();
          return G_SOURCE_REMOVE;
        },
        new F(std::move(task)), [](gpointer data) { delete static_cast<F*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  std::expected<SecretService*, KeychainError> connect(GCancellable* cancellable) {
    if (!service_) {
      GError* raw_error = nullptr;
      // Our own connection rather than libsecret's shared one, so that it belongs to this
      // thread's context and can be dropped after a failure.
      service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable,
                                              &raw_error));
      if (raw_error) {
        service_.reset();
        // Whatever keeps us from the service (no bus, none to launch, no provider) means the
        // keyring cannot be reached, never that an entry is missing.
        const KeychainError kind = fail(ErrorPtr(raw_error));
        return std::unexpected(kind == KeychainError::TimedOut ? kind : KeychainError::NoAccess);
      }
      if (!service_) return std::unexpected(KeychainError::NoAccess);
    }
    return service_.get();
  }

  std::chrono::milliseconds timeout_;
  GMainContext* context_;
  GMainLoop* loop_;
  ObjectPtr<SecretService> service_;  // the worker thread's only
  std::thread thread_;
};

LibsecretKeychain::LibsecretKeychain(std::chrono::milliseconds timeout) : worker_(std::make_unique<Worker>(timeout)) {}

LibsecretKeychain::~LibsecretKeychain() = default;

std::expected<std::string, KeychainError> LibsecretKeychain::read(std::string_view service, std::string_view account,
                                                                  KeychainUnlock unlock) {
  return worker_->run([service = std::string(service), account = std::string(account), unlock](
                          Worker& worker, GCancellable* cancellable) -> Result {
    // Secrets are loaded for the unlocked items only; asked to, the search first unlocks the
    // locked ones, which brings up the keyring's prompt.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
    if (unlock == KeychainUnlock::Ask) flags |= SECRET_SEARCH_UNLOCK;
    auto items = worker.find(service, account, static_cast<SecretSearchFlags>(flags), cancellable);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::unexpected(KeychainError::NotFound);
    // A dismissed prompt is no error to the search: the item is simply still locked.
    if (secret_item_get_locked(items->front())) return std::unexpected(KeychainError::Locked);
    ValuePtr value(secret_item_get_secret(items->front()));
    if (!value) return std::unexpected(KeychainError::NoAccess);
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (length == 0) return std::string();
    if (!is_utf8(data, length)) return std::unexpected(KeychainError::NotUtf8);
    return std::string(data, length);
  });
}

std::expected<void, KeychainError> LibsecretKeychain::set(std::string_view service, std::string_view account,
                                                          std::string_view data) {
  auto result = worker_->run([service = std::string(service), account = std::string(account),
                              data = std::string(data)](Worker& worker, GCancellable* cancellable) -> Result {
    auto items = worker.find(service, account,
                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), cancellable);
    if (!items) return std::unexpected(items.error());
    ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    if (items->empty()) return worker.create(service, account, value.get(), cancellable);
    // An existing item keeps its attributes and label and gets the new data, whoever made it.
    GError* raw_error = nullptr;
    if (!secret_item_set_secret_sync(items->front(), value.get(), cancellable, &raw_error)) {
      return std::unexpected(worker.fail(ErrorPtr(raw_error)));
    }
    return std::string();
  });
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, KeychainError> LibsecretKeychain::remove(std::string_view service, std::string_view account) {
  auto result = worker_->run([service = std::string(service), account = std::string(account)](
                                 Worker& worker, GCancellable* cancellable) -> Result {
    auto items = worker.find(service, account,
                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), cancellable);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::unexpected(KeychainError::NotFound);
    // Every match goes: a duplicate left behind would keep the account signed in.
    std::optional<KeychainError> failure;
    items->each([&](SecretItem* item) {
      GError* raw_error = nullptr;
      if (!secret_item_delete_sync(item, cancellable, &raw_error) && !failure) {
        failure = worker.fail(ErrorPtr(raw_error));
      } else if (raw_error) {
        g_error_free(raw_error);
      }
    });
    if (failure) return std::unexpected(*failure);
    return std::string();
  });
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace tervo
