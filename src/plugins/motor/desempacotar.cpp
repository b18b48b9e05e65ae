/*
 * Unpacks an engine package (tar, gzip) into a temporary folder beside the install folder, then
 * renames it into place. Entries are handled one by one in archive order: paths are reduced to a
 * relative form, modes are masked, links are checked against the entries or the folder, and sizes
 * are charged to a total. Once all entries are written, folder modes and times are applied, the
 * manifest's program must be found and the marker is written. Only then is an earlier install
 * removed. Any failure after the temporary folder is made deletes that folder.
 */
#include "plugins/motor/desempacotar.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "lib/log.hpp"
#include "lib/uuid.hpp"
#include "plugins/motor/instalar_motor.hpp"

namespace zub::plugins::motor {
namespace {

// libarchive's file types (archive_entry.h's AE_IF* values).
constexpr unsigned kRegular = AE_IFREG;
constexpr unsigned kFolder = AE_IFDIR;
constexpr unsigned kLink = AE_IFLNK;

// No setuid, setgid or sticky bit, and nobody but the owner writes.
constexpr unsigned kModeMask = 0755;

// Frees the reader on every way out of `todas`. The descriptor it reads from still belongs to
// `package`.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// "bin/x" gives "bin" and "x"; "x" gives an empty parent and "x". Both are views into the
// argument, which must outlive them.
std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
    auto slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Whether a link at `link_path` whose target is `target` stays inside the staging folder,
// judged on the words alone (nothing on disk is followed): relative, and never climbing above
// the staging folder at any step.
bool link_stays_inside(std::string_view link_path, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // The folders entered so far, starting with those of the link itself because a relative target
    // counts from there. For "bin/l", the target "../lib/x" goes from [bin] to [] to [lib, x] and
    // passes; "../../x" finds the list empty at its second ".." and fails.
    std::vector<std::string_view> parts;
    auto [parent, name] = split_last(link_path);
    (void)name;
    auto push_all = [&parts](std::string_view path) {
        while (!path.empty()) {
            auto slash = path.find('/');
            auto part = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
                continue;
            }
            parts.push_back(part);
        }
        return true;
    };
    return push_all(parent) && push_all(target);
}

// A failure of the unpacking: the reason for the log line.
struct Falha {
    std::string texto;
};

// The state of one unpacking, used for a single package. `staging` is a reference, so the open
// folder must outlive it.
struct Desempacotador {
    const platform::FolderBeneath& staging;
    std::set<std::string> regulares;  // regular files written so far (hard links may point at them)
    struct Pasta {
        std::string caminho;
        unsigned mode;
        std::int64_t seconds;
        long nanoseconds;
    };
    // Folders wait here until all entries are written, because creating something inside a folder
    // changes that folder's modification time.
    std::vector<Pasta> pastas;
    std::uint64_t bytes = 0;
    std::uint64_t max_bytes = kMaxUnpackedBytes;

    // Adds `more` bytes to the unpacked total; false past the cap.
    bool cobrar(std::uint64_t more) {
        // Compares with the room left, as `bytes + more` could wrap around. With 90 of 100 used,
        // 10 more pass and 11 are refused; a refusal leaves `bytes` unchanged.
        if (more > max_bytes - std::min(bytes, max_bytes)) return false;
        bytes += more;
        return true;
    }

    // Writes one entry. Success also covers an entry that was skipped; a failure ends the whole
    // unpacking, as `todas` returns it at once.
    std::expected<void, Falha> entrada(archive* a, archive_entry* e) {
        const char* raw = archive_entry_pathname(e);
        if (raw == nullptr) return std::unexpected(Falha{"entrada sem caminho"});
        auto caminho = caminho_da_entrada(raw);
        if (!caminho) return {};  // ".." or nothing: skipped
        // For example 04777 becomes 0755 and 0666 becomes 0644.
        unsigned mode = static_cast<unsigned>(archive_entry_perm(e)) & kModeMask;
        std::int64_t seconds = archive_entry_mtime(e);
        long nanoseconds = archive_entry_mtime_nsec(e);
        auto [parent_path, name] = split_last(*caminho);

        // Must come before the test on file type: a hard link is known by having a target, not by
        // a type of its own.
        if (const char* hard = archive_entry_hardlink(e)) {
            auto alvo = caminho_da_entrada(hard);
            // The target must be a regular file already written by this package, so a link that
            // comes before its target fails, as does one to a folder or a symbolic link.
            if (!alvo || !regulares.contains(*alvo))
                return std::unexpected(Falha{"ligação física para fora das entradas: " + *caminho});
            auto [alvo_parent, alvo_name] = split_last(*alvo);
            auto from = staging.folder(alvo_parent);
            auto to = staging.make_folders(parent_path);
            if (!from || !to) return std::unexpected(Falha{(!from ? from.error() : to.error()).code});
            if (auto r = to->hard_link(*from, alvo_name, name); !r) return std::unexpected(Falha{r.error().code});
            // The new name is a regular file as well, so later hard links may point at it.
            regulares.insert(*caminho);
            return {};
        }

        auto type = static_cast<unsigned>(archive_entry_filetype(e));
        if (type == kFolder) {
            if (auto r = staging.make_folders(*caminho); !r) return std::unexpected(Falha{r.error().code});
            // The owner keeps every right on its folders, so nothing here can block the clean-up.
            pastas.push_back(Pasta{*caminho, mode | 0700, seconds, nanoseconds});
            return {};
        }
        if (type == kLink) {
            const char* target = archive_entry_symlink(e);
            // A null target becomes an empty one, so both get the same refusal.
            std::string_view alvo = target == nullptr ? std::string_view() : std::string_view(target);
            if (alvo.empty()) return std::unexpected(Falha{"ligação simbólica vazia: " + *caminho});
            if (!link_stays_inside(*caminho, alvo))
                return std::unexpected(Falha{"ligação simbólica para fora da pasta: " + *caminho});
            auto parent = staging.make_folders(parent_path);
            if (!parent) return std::unexpected(Falha{parent.error().code});
            if (auto r = parent->make_link(name, alvo); !r) return std::unexpected(Falha{r.error().code});
            // The name now stands for a symbolic link, so a later hard link to it is refused.
            regulares.erase(*caminho);
            return {};
        }
        // Devices, pipes and sockets end up here, and one of them fails the whole package.
        if (type != kRegular) return std::unexpected(Falha{"entrada de tipo recusado: " + *caminho});

        // The cap counts what the entry takes on the disk once installed: its full size, holes
        // included (a sparse entry carries only its data, yet installs at its whole length).
        std::uint64_t tamanho = 0;
        // An entry may state no size; it then starts at 0 and its blocks are charged as they
        // arrive.
        if (archive_entry_size_is_set(e)) {
            if (archive_entry_size(e) < 0) return std::unexpected(Falha{"entrada de tamanho negativo: " + *caminho});
            tamanho = static_cast<std::uint64_t>(archive_entry_size(e));
        }
        // Charged before the file is created, so an entry whose stated size passes the cap leaves
        // no file.
        if (!cobrar(tamanho)) return std::unexpected(Falha{"o pacote desempacotado passa do limite"});
        auto parent = staging.make_folders(parent_path);
        if (!parent) return std::unexpected(Falha{parent.error().code});
        auto file = parent->create_file(name, mode);
        if (!file) return std::unexpected(Falha{file.error().code});
        // Blocks come with their offsets: the holes between them are never written, and a hole at
        // the end is made by setting the length.
        std::uint64_t fim = tamanho;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            // libarchive's codes get lower as they get worse: ARCHIVE_FAILED and ARCHIVE_FATAL
            // stop here, while a warning lets the reading go on.
            if (r < ARCHIVE_WARN)
                return std::unexpected(Falha{archive_error_string(a) ? archive_error_string(a) : "?"});
            if (offset < 0) return std::unexpected(Falha{"bloco antes do começo da entrada: " + *caminho});
            if (size == 0) continue;
            std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
            // `fim` is the length already charged, so only the excess is added. With a stated size
            // of 100, a block of 30 bytes at offset 90 ends at 120 and charges 20 more.
            if (end > fim) {
                if (!cobrar(end - fim)) return std::unexpected(Falha{"o pacote desempacotado passa do limite"});
                fim = end;
            }
            auto w = file->write_at(std::string_view(static_cast<const char*>(block), size), offset);
            if (!w) return std::unexpected(Falha{w.error().code});
        }
        if (auto l = file->set_length(fim); !l) return std::unexpected(Falha{l.error().code});
        // Set after the last write and the length change, since both would move the time again.
        if (auto t = file->set_time(seconds, nanoseconds); !t) return std::unexpected(Falha{t.error().code});
        regulares.insert(*caminho);
        return {};
    }

    std::expected<void, Falha> todas(platform::OpenFile& package) {
        std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
        if (!a) return std::unexpected(Falha{"archive_read_new"});
        // Only these two readers are added, so a zip package, for instance, is not recognised and
        // fails.
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
        if (archive_read_open_fd(a.get(), package.fd(), kUnpackBuffer) != ARCHIVE_OK)
            return std::unexpected(Falha{archive_error_string(a.get()) ? archive_error_string(a.get()) : "open"});
        std::size_t count = 0;
        for (;;) {
            archive_entry* e = nullptr;
            int r = archive_read_next_header(a.get(), &e);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN)
                return std::unexpected(Falha{archive_error_string(a.get()) ? archive_error_string(a.get()) : "header"});
            // Skipped entries count too. The test runs before the entry is handled, so nothing of
            // the one past the limit is written.
            if (++count > kMaxEntries) return std::unexpected(Falha{"o pacote tem entradas demais"});
            if (auto done = entrada(a.get(), e); !done) return done;
        }
        // Folders last, deepest first, so their own modes and times are the last word.
        std::sort(pastas.begin(), pastas.end(),
                  [](const Pasta& x, const Pasta& y) { return x.caminho.size() > y.caminho.size(); });
        // A parent's path is shorter than those of the folders in it, so sorting by length is
        // enough: "a/b" comes before "a".
        for (const auto& p : pastas) {
            auto r = staging.set_mode_and_time(p.caminho, p.mode, p.seconds, p.nanoseconds);
            if (!r) return std::unexpected(Falha{r.error().code});
        }
        return {};
    }
};

// An error while deleting is dropped, so the caller still reports the failure that led here.
void apagar(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace

// Gives the one form in which paths are created and looked up in `regulares`, so different
// spellings of a path match: "/usr/./bin//x" becomes "usr/bin/x" and "C:/a" becomes "a". "a/../b"
// and "./" give none.
std::optional<std::string> caminho_da_entrada(std::string_view path) {
    // A drive prefix ("C:") is dropped like a root.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        path.remove_prefix(2);
    std::string out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::expected<void, std::string> desempacotar_motor(platform::OpenFile& package,
                                                    const std::filesystem::path& install_folder,
                                                    std::string_view executavel, std::string_view marcador,
                                                    std::uint64_t max_unpacked) {
    // The temporary folder is made in the parent, so a path without one, or a root that is its own
    // parent, is refused before anything is created.
    if (!install_folder.has_parent_path() || install_folder.parent_path() == install_folder)
        return std::unexpected(log_engine_write_error("a pasta de instalação não tem pasta acima"));
    auto version_folder = install_folder.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(version_folder, ec);
    if (ec) return std::unexpected(log_engine_write_error(ec.message()));
    // Kept in the same parent as the install folder so that the final rename moves a folder within
    // one directory instead of copying files. The UUID keeps two unpackings apart.
    auto staging_path = version_folder / (".extraindo-" + new_uuid_v4());
    // `create_directory` returns false without an error when the folder exists. That folder is not
    // this call's own, so it is left in place.
    if (!std::filesystem::create_directory(staging_path, ec) || ec)
        return std::unexpected(log_engine_write_error(ec ? ec.message() : "a pasta temporária já existe"));

    // From here on every failure must return through this, or the temporary folder stays behind.
    auto fracasso = [&](std::string code) {
        apagar(staging_path);
        return std::unexpected(std::move(code));
    };
    auto staging = platform::FolderBeneath::open(staging_path);
    if (!staging) return fracasso(log_engine_write_error(staging.error().code));
    // The archive is read from the descriptor's current position, so it has to be back at the
    // start.
    if (auto rewound = package.rewind(); !rewound) return fracasso(log_engine_write_error(rewound.error().code));
    // The values follow the order of the fields, so a field added or moved in `Desempacotador`
    // must be matched here.
    Desempacotador d{*staging, {}, {}, 0, max_unpacked};
    if (auto r = d.todas(package); !r) return fracasso(log_engine_write_error(r.error().texto));

    // Opened only to learn whether it can be. This failure returns its own code, apart from the
    // write errors.
    if (!staging->open_program(executavel)) {
        log::warn(kMotorTarget, "o pacote do motor não traz o executável do manifesto",
                  {{"executavel", std::string(executavel)}});
        return fracasso(std::string(kMotorIndisponivel));
    }
    {
        // The marker is written in the temporary folder, so it appears in the install folder
        // together with the files it goes with. The block closes it before the rename.
        auto marker = staging->create_file(kMarcador, 0644);
        if (!marker) return fracasso(log_engine_write_error(marker.error().code));
        if (auto w = marker->write_all(marcador); !w) return fracasso(log_engine_write_error(w.error().code));
    }

    // `symlink_status` does not follow links, so a link whose target is gone still counts as
    // present and is itself removed.
    if (std::filesystem::exists(std::filesystem::symlink_status(install_folder))) {
        std::filesystem::remove_all(install_folder, ec);
        if (ec) return fracasso(log_engine_write_error(ec.message()));
    }
    // The old install has to be gone by now, because a rename does not replace a folder that still
    // holds files.
    std::filesystem::rename(staging_path, install_folder, ec);
    if (ec) return fracasso(log_engine_write_error(ec.message()));
    return {};
}

}  // namespace zub::plugins::motor
