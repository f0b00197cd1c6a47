// The session secret in the desktop's Secret Service (through libsecret): one item in the
// default collection, labelled with the store's name and found by its service and user.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "session/store.hpp"

namespace dovrel::session {
namespace {

const SecretSchema kSchema = {"com.kestrane.dovrel.OperatorSession",
                              SECRET_SCHEMA_DONT_MATCH_NAME,  // found by service and user alone
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

constexpr const char* kLocked = "anahtarlık kilitli";

// The reason of a failed call: a bus without a Secret Service in Turkish, otherwise
// libsecret's own explanation.
std::string reasonOf(const GError* e) {
  if (!e) return "bilinmeyen hata";
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return "oturum veri yolunda Secret Service yok";
  }
  return e->message;
}

// The error of a failed call, with its reason.
Error storeError(const char* what, GError* e) {
  std::string text = fmt::format("{} (Secret Service): {}", what, reasonOf(e));
  if (e) g_error_free(e);
  return Error(std::move(text));
}

// The default collection's lock: true when it is locked, false when it is open or there is
// none yet (a store creates it).
Result<bool> defaultLocked(const char* what) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return std::unexpected(storeError(what, err));
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  g_object_unref(service);
  if (err) {
    if (collection) g_object_unref(collection);
    return std::unexpected(storeError(what, err));
  }
  if (!collection) return false;
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked;
}

class SecretServiceBackend final : public Backend {
 public:
  Result<std::optional<std::string>> read() override {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &err, "service",
                                                            kService, "user", kUser, nullptr);
    if (err) {
      if (value) secret_value_unref(value);
      return std::unexpected(storeError("kimlik deposu okunamadı", err));
    }
    if (!value) {
      // A locked store hides what it holds: that is no proof that nothing is saved.
      auto locked = defaultLocked("kimlik deposu okunamadı");
      if (!locked) return std::unexpected(locked.error());
      if (*locked)
        return std::unexpected(
            Error(fmt::format("kimlik deposu okunamadı (Secret Service): {}", kLocked)));
      return std::nullopt;
    }
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string secret(bytes ? bytes : "", bytes ? len : 0);
    secret_value_unref(value);
    return secret;
  }

  Status write(const std::string& secret) override {
    GError* err = nullptr;
    const gboolean ok =
        secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, kTarget, secret.c_str(),
                                   nullptr, &err, "service", kService, "user", kUser, nullptr);
    if (!ok || err) return fail(storeError("kimlik deposuna yazılamadı", err));
    return {};
  }

  Status remove() override {
    GError* err = nullptr;
    // False without an error: there was nothing to remove.
    secret_password_clear_sync(&kSchema, nullptr, &err, "service", kService, "user", kUser,
                               nullptr);
    if (err) return fail(storeError("kimlik deposundan silinemedi", err));
    return {};
  }

  Status ready() override {
    constexpr const char* kWhat = "kimlik deposuna yazılamaz";
    auto locked = defaultLocked(kWhat);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return {};
    // Asks the service to unlock the default collection: the desktop may ask the user.
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!service) return fail(storeError(kWhat, err));
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    GList* unlocked = nullptr;
    if (collection) {
      GList objects{collection, nullptr, nullptr};
      secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &err);
      g_object_unref(collection);
    }
    g_object_unref(service);
    const bool opened = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (err) return fail(storeError(kWhat, err));
    if (!opened) return fail(fmt::format("{} (Secret Service): {}", kWhat, kLocked));
    return {};
  }
};

}  // namespace

Backend& platformBackend() {
  static SecretServiceBackend backend;
  return backend;
}

}  // namespace dovrel::session
