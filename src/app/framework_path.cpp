/*
 * Works on POSIX paths as plain text and turns base-directory numbers into folder paths. Joining,
 * resolving and the dirname, extname and basename calls all go through one normalised form, so
 * "a//b/./" and "a/b" give the same answers. The base-directory lookup takes its root from the
 * user folders, the data folder or the running executable, then places a relative path under it
 * with the same helpers.
 */
#include "app/framework_path.hpp"

#include "config/settings.hpp"
#include "platform/process_restart.hpp"
#include "platform/user_folders.hpp"

namespace zub::platform {
namespace {

namespace fs = std::filesystem;

// The views point into `path`, so its text must outlive the result. Empty stretches are dropped:
// "/a//b/" gives "a" and "b", and the leading slash is lost, so a caller that needs it tests for
// it separately.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        if (end > i) parts.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

// The last part of a normalised path; none for "/", "." and "..".
std::optional<std::string> last_part(std::string_view path) {
    // `normal` must stay a named local because the parts are views into it; the name is returned
    // as a copy for the same reason.
    std::string normal = normalize_path(path);
    auto parts = parts_of(normal);
    if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

}  // namespace

std::string normalize_path(std::string_view path) {
    bool absolute = path.starts_with('/');
    std::vector<std::string_view> out;
    for (auto part : parts_of(path)) {
        if (part == ".") continue;
        if (part == "..") {
            // A ".." removes the part before it unless that part is itself an unresolved "..":
            // "../a/../.." becomes "../..", while "/a/../../b" becomes "/b".
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!absolute) {
                out.push_back(part);  // a relative path may climb; "/.." is "/"
            }
            continue;
        }
        out.push_back(part);
    }
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) text += '/';
        text += out[i];
    }
    // The parts of a relative path can cancel out entirely, as in "a/..".
    if (text.empty()) return ".";
    return text;
}

std::string join_paths(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        // An absolute part discards what came before: {"a", "/b", "c"} gives "/b/c". The empty
        // test keeps a first relative part from gaining a slash that would make it absolute.
        if (part.starts_with('/') || joined.empty()) {
            joined = part;
        } else {
            joined += "/" + part;
        }
    }
    return normalize_path(joined);
}

std::string resolve_paths(const std::string& working_folder, const std::vector<std::string>& parts) {
    // The join skips empty parts, so an empty working folder would leave a relative result; the
    // root stands in for it.
    std::vector<std::string> all{working_folder.empty() ? std::string("/") : working_folder};
    all.insert(all.end(), parts.begin(), parts.end());
    return join_paths(all);
}

Result<std::string> path_dirname(std::string_view path) {
    std::string normal = normalize_path(path);
    if (normal == "/" || !last_part(normal)) return fail("Couldn't get the parent directory");
    auto slash = normal.rfind('/');
    // A single relative part such as "a" lies in ".". For "/a" the slash is at index 0, where
    // cutting would leave an empty string, so the root is returned.
    if (slash == std::string::npos) return std::string(".");
    if (slash == 0) return std::string("/");
    return normal.substr(0, slash);
}

Result<std::string> path_extname(std::string_view path) {
    auto name = last_part(path);
    // A leading dot names a hidden file, not an extension.
    auto dot = name ? name->rfind('.') : std::string::npos;
    // The last dot decides, so "a.tar.gz" gives "gz"; ".profile" and "name." both fail.
    if (!name || dot == std::string::npos || dot == 0 || dot + 1 == name->size())
        return fail("Couldn't get the extension of the file");
    return name->substr(dot + 1);
}

Result<std::string> path_basename(std::string_view path, const std::optional<std::string>& ext) {
    auto name = last_part(path);
    if (!name) return fail("Couldn't get the basename");
    // The size test keeps a name that is nothing but the extension: ".txt" stays ".txt". `ext` is
    // matched literally, dot included, so "a.txt" with "txt" gives "a.".
    if (ext && !ext->empty() && name->ends_with(*ext) && name->size() > ext->size())
        name->resize(name->size() - ext->size());
    return *name;
}

bool path_is_absolute(std::string_view path) {
    return path.starts_with('/');
}

Result<std::string> resolve_base_directory(const Settings& settings, std::int64_t directory,
                                           const std::optional<std::string>& relative) {
    std::optional<fs::path> base;
    auto under = [&](UserFolder folder, std::string_view child) -> std::optional<fs::path> {
        auto root = user_folder(folder);
        if (!root) return std::nullopt;
        return child.empty() ? *root : *root / child;
    };
    // Numbers 14, 15 and 17 share this folder. When it is empty, `base` stays empty too and the
    // call ends in the "names no such folder" failure.
    auto data = resolve_data_folder(settings);
    switch (directory) {
        case 1:
            base = user_folder(UserFolder::audio);
            break;
        case 2:
            base = user_folder(UserFolder::cache);
            break;
        case 3:
            base = user_folder(UserFolder::config);
            break;
        case 4:
            base = user_folder(UserFolder::data);
            break;
        case 5:
            base = user_folder(UserFolder::data);
            break;  // no local/roaming split here
        case 6:
            base = user_folder(UserFolder::document);
            break;
        case 7:
            base = user_folder(UserFolder::download);
            break;
        case 8:
            base = user_folder(UserFolder::picture);
            break;
        case 9:
            base = user_folder(UserFolder::public_share);
            break;
        case 10:
            base = user_folder(UserFolder::video);
            break;
        case 11: {
            auto exe = own_executable();
            if (exe) base = exe->parent_path();
            break;
        }
        case 12:
            base = user_folder(UserFolder::temp);
            break;
        case 13:
            base = under(UserFolder::config, settings.identifier);
            break;
        case 14:
            base = data;
            break;
        case 15:
            base = data;
            break;
        case 16:
            base = under(UserFolder::cache, settings.identifier);
            break;
        case 17:
            if (data) base = *data / "logs";
            break;
        case 18:
            base = user_folder(UserFolder::desktop);
            break;
        case 19:
            base = under(UserFolder::home, ".local/bin");
            break;
        case 20:
            base = under(UserFolder::data, "fonts");
            break;
        case 21:
            base = user_folder(UserFolder::home);
            break;
        case 22:
            base = user_folder(UserFolder::runtime);
            break;
        case 23:
            base = user_folder(UserFolder::templates);
            break;
        default:
            return fail("unknown base directory");
    }
    if (!base) return fail("the desktop names no such folder");
    std::string root = normalize_path(base->string());
    if (!relative || relative->empty()) return root;
    // Normalising first exposes a climb hidden in the middle: "a/../../b" becomes "../b" and is
    // refused, while "a/../b" passes as "b". Testing for "../" with its slash still admits a name
    // like "..notes".
    std::string inside = normalize_path(*relative);
    if (path_is_absolute(*relative) || inside == ".." || inside.starts_with("../"))
        return fail("path must be relative and stay inside its folder");
    if (inside == ".") return root;
    return join_paths({root, inside});
}

}  // namespace zub::platform
