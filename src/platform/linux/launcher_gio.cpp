// The system launcher on Linux: GIO's default handler for the address's scheme.
#include <gio/gio.h>

#include "platform/launcher.hpp"

namespace zub::platform {
namespace {

class GioLauncher final : public Launcher {
public:
    Result<void> open(std::string_view address) override {
        std::string uri(address);
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
        std::string text = error != nullptr && error->message != nullptr ? error->message : "launcher failed";
        if (error != nullptr) g_error_free(error);
        return fail(text);
    }
    // GIO returns once the handler has been started; it never waits for the opened program.
    Result<void> open_detached(std::string_view address) override { return open(address); }
};

}  // namespace

std::shared_ptr<Launcher> make_system_launcher() {
    return std::make_shared<GioLauncher>();
}

}  // namespace zub::platform
