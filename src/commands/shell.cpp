/*
 * Answers the version constant, hands a web address to the system's handler and opens the
 * backend's download page. Both openers go through the application's launcher, answer null on
 * success and pass its error on otherwise.
 */
#include "commands/shell.hpp"

#include "config/identity.hpp"
#include "lib/url/web_address.hpp"
#include "platform/launcher.hpp"
#include "visualizador/open_outside_app.hpp"

namespace zub::commands {
namespace {

// The product's word for its platform in the download address; the page offers the installer.
constexpr std::string_view kPlatformWord = "windows";

}  // namespace

Result<nlohmann::json> app_version(const Args&) {
    return nlohmann::json(std::string(kVersion));
}

Result<nlohmann::json> open_link(const Args& args) {
    auto text = ZUB_TRY(args.required<std::string>("url"));
    auto address = url::parse_absolute(text);
    if (!address) return fail(kParametroInvalido);
    auto opened = open_link_outside_app(args.app().launcher(), *address);
    if (!opened) return fail(opened.error());
    return nlohmann::json(nullptr);
}

std::string manual_download_address(std::string_view backend_url) {
    return std::string(backend_url) + "/baixar/" + std::string(kPlatformWord);
}

Result<nlohmann::json> open_manual_download(const Args& args) {
    auto opened = args.app().launcher().open_detached(manual_download_address(args.app().settings().backend_url));
    if (!opened) return fail(opened.error().code);
    return nlohmann::json(nullptr);
}

}  // namespace zub::commands
