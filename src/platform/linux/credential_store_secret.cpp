// The credential store over the freedesktop Secret Service (libsecret). Every call is a
// synchronous D-Bus round trip on libsecret's own context, so any thread may call it; nothing
// here holds state between calls. Entries are items of the default collection with the
// attributes "service" and "account".
#include <libsecret/secret.h>

#include "platform/credential_store.hpp"

namespace zub::platform {
namespace {

// The schema is static because callers keep only a pointer to it. With SECRET_SCHEMA_NONE the
// schema name takes part in matching along with the attributes, so changing the name here would
// hide items stored under the old one.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = {"com.orvaneit.zub.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
    return &schema;
}

// Takes over a GError and answers its message as a store failure.
CredentialError from_gerror(GError* error, std::string_view fallback) {
    // A call can fail without a GError, so the fallback covers null too. The message must be
    // copied before g_error_free releases it.
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return CredentialError::failure(std::move(text));
}

// Names reach libsecret as C strings, which end at the first NUL: "ab\0cd" would address the same
// item as "ab". The length is passed to g_utf8_validate because a view need not be terminated.
bool valid_text(std::string_view text) {
    return !text.empty() && text.find('\0') == std::string_view::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

class SecretServiceStore final : public CredentialStore {
public:
    // Checks and copies the two names without contacting the service, so success doesn't mean that
    // the item exists; `read` reports a missing one.
    CredentialResult<CredentialEntry> open(std::string_view service, std::string_view account) override {
        if (!valid_text(service) || !valid_text(account))
            return std::unexpected(CredentialError::failure("nome de entrada inválido"));
        return CredentialEntry{std::string(service), std::string(account)};
    }

    CredentialResult<std::string> read(const CredentialEntry& entry) override {
        GError* error = nullptr;
        // The attributes are variadic name and value pairs; the closing nullptr ends the list.
        gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                                    entry.service.c_str(), "account", entry.account.c_str(), nullptr);
        if (error) {
            if (secret) secret_password_free(secret);
            return std::unexpected(from_gerror(error, "falha ao ler do Secret Service"));
        }
        // Null without an error means no item matched, which is why the error had to be tested
        // first.
        if (!secret) return std::unexpected(CredentialError::not_found());
        std::string text(secret);
        secret_password_free(secret);
        return text;
    }

    CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) override {
        // Refused before anything is stored: the secret is passed on as a C string and would be
        // cut at a NUL.
        if (secret.find('\0') != std::string_view::npos ||
            !g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
            return std::unexpected(CredentialError::failure("segredo não é texto UTF-8"));
        std::string text(secret);
        std::string label = entry.service + " " + entry.account;
        GError* error = nullptr;
        // An item with the same schema and attributes is replaced, so this both creates and
        // updates. The label is only for display in keyring tools; lookups don't use it.
        gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 text.c_str(), nullptr, &error, "service", entry.service.c_str(),
                                                 "account", entry.account.c_str(), nullptr);
        std::fill(text.begin(), text.end(), '\0');
        if (error || !ok) return std::unexpected(from_gerror(error, "falha ao gravar no Secret Service"));
        return {};
    }

    CredentialResult<void> remove(const CredentialEntry& entry) override {
        GError* error = nullptr;
        // FALSE stands for a failure as well as for no match, so `error` decides first and only
        // then does FALSE become not_found.
        gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "service",
                                                      entry.service.c_str(), "account", entry.account.c_str(), nullptr);
        if (error) return std::unexpected(from_gerror(error, "falha ao apagar do Secret Service"));
        if (!removed) return std::unexpected(CredentialError::not_found());
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_system_credential_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace zub::platform
