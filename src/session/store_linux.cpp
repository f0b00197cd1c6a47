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

// The error of a failed call, with libsecret's own explanation.
Error storeError(const char* what, GError* e) {
  std::string text =
      fmt::format("{} (Secret Service): {}", what, e ? e->message : "bilinmeyen hata");
  if (e) g_error_free(e);
  return Error(std::move(text));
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
    if (!value) return std::nullopt;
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
};

}  // namespace

Backend& platformBackend() {
  static SecretServiceBackend backend;
  return backend;
}

}  // namespace dovrel::session
