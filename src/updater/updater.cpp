/*
 * Carries an update through three steps that hand over through the App's UpdaterState: check_now
 * leaves a Release in `pending`, download_now turns it into a verified file in `staged`, and
 * install_now renames that file over the executable. The public coroutines fill in the setup, take
 * `busy`, and only then call the functions ending in _now, which count on their caller holding it.
 * Failures travel inside as UpdateError until to_result logs them and converts them. Download and
 * install answer not_checked when the step before them left nothing, so the order is check,
 * download, install.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "context/app.hpp"
#include "lib/async/mutex.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/base64.hpp"
#include "lib/http/client.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/minisign/minisign.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "lib/uuid.hpp"
#include "platform/process_restart.hpp"
#include "updater/version.hpp"

namespace zub::updater {
namespace {

using nlohmann::ordered_json;
using Kind = UpdateError::Kind;

constexpr std::string_view kTarget = "zub_desktop_lib::updater";
// 1,048,576 bytes, the most check_now accepts as a release document; a larger one ends as
// `failed`, not `offline`.
constexpr std::size_t kDocumentCap = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kProgressSpacing{250};
constexpr std::string_view kUntrusted = "untrusted comment:";
// download_now builds its file names from this prefix and temporary_name recognises them by it, so
// a changed prefix leaves files written under the old one unswept.
constexpr std::string_view kTempPrefix = ".zub-desktop-";

template <class T>
using Outcome = std::expected<T, UpdateError>;

std::unexpected<UpdateError> failure(Kind kind, std::string detail) {
    return std::unexpected(UpdateError{kind, std::move(detail)});
}

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;
};

// An update written beside the executable, kept open from its creation so the file installed is
// the one that was hashed.
struct Staged {
    std::string version;
    std::filesystem::path path;
    // Closing this is the holder's job, as Staged has no destructor: drop_staged does it for a
    // file still in the state, install_now for one it has taken out. The open descriptor also
    // carries the lock that keeps the sweep away.
    int fd = -1;
};

// The updater's memory of one App: its setup, what the last check found and what the last
// download wrote.
struct UpdaterState {
    std::once_flag made;
    UpdaterSetup setup;
    // Held by the public coroutines across their awaits, which `mutex` below never is.
    async::AsyncMutex busy;  // one operation at a time
    // Guards `pending` and `staged` for short moves and copies. It is not recursive, so
    // drop_staged must be called without it.
    std::mutex mutex;
    std::optional<Release> pending;
    std::optional<Staged> staged;

    // An update downloaded but never installed is deleted along with the state.
    ~UpdaterState() { drop_staged(); }
    void drop_staged() {
        std::lock_guard lock(mutex);
        if (!staged) return;
        ::close(staged->fd);
        ::unlink(staged->path.c_str());
        // Emptying the optional keeps a second call from closing the same descriptor number again,
        // which by then could belong to another file.
        staged.reset();
    }
};

// The one place where an operation's failure is logged, so the steps above it only return their
// errors. Signature failures get a message of their own, apart from the rest.
Result<ordered_json> to_result(Outcome<ordered_json> outcome) {
    if (outcome) return std::move(*outcome);
    const UpdateError& e = outcome.error();
    if (e.kind == Kind::signature)
        log::warn(kTarget, "a atualização não bate com a assinatura", {{"error", e.detail}});
    else
        log::warn(kTarget, "a atualização não deu certo", {{"codigo", std::string(e.code())}, {"error", e.detail}});
    return fail(e);
}

// The release document, strictly: the release itself, or none when it has no entry for this
// platform.
Outcome<std::optional<Release>> read_release(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return failure(Kind::failed, "documento de versão ilegível");
    auto r = json::RecordReader::object(*parsed, "Release");
    Release release;
    // The reader collects field errors as it goes, so these values count only once ok() has been
    // asked below.
    release.version = r.required<std::string>("version");
    release.notes = r.optional<std::string>("notes");
    release.date = r.optional<std::string>("pub_date");
    // Taken as raw JSON so that only this platform's entry is read field by field; a malformed
    // entry for another platform does not spoil the document.
    auto platforms = r.required<json::json>("platforms");
    if (!r.ok()) return failure(Kind::failed, r.finish(0).error());
    if (!platforms.is_object()) return failure(Kind::failed, "platforms: " + json::invalid_type(platforms, "a map"));
    auto entry = platforms.find(std::string(platform_word()));
    // An absent platform is a successful empty answer, which check_now reports as null rather than
    // as an error.
    if (entry == platforms.end()) return std::optional<Release>();
    auto p = json::RecordReader::object(*entry, "Platform");
    release.url = p.required<std::string>("url");
    release.signature = p.required<std::string>("signature");
    if (!p.ok()) return failure(Kind::failed, p.finish(0).error());
    return std::optional<Release>(std::move(release));
}

// The configured key, from its base64 form.
Outcome<minisign::PublicKey> configured_key(const UpdaterSetup& setup) {
    // White space around the configured value, such as a final newline, is dropped before
    // decoding.
    auto bytes = base64::decode(trim_white_space(setup.pubkey));
    if (!bytes) return failure(Kind::signature, "a chave do atualizador não é base64");
    std::string text(bytes->begin(), bytes->end());
    auto key = minisign::read_public_key(text);
    if (!key) return failure(Kind::signature, std::string(minisign::fault_text(key.error())));
    return *key;
}

// The release's signature: the file's text, or the file base64-encoded as a whole.
Outcome<minisign::Signature> release_signature(std::string_view field) {
    std::string_view trimmed = trim_white_space(field);
    std::string text(trimmed);
    // The prefix settles which form this is: it contains a space and a colon, which are not base64
    // characters, so an encoded file cannot begin with it.
    if (!trimmed.starts_with(kUntrusted)) {
        auto bytes = base64::decode(trimmed);
        if (!bytes) return failure(Kind::signature, "a assinatura não é base64");
        text.assign(bytes->begin(), bytes->end());
        if (!is_utf8(text)) return failure(Kind::signature, "a assinatura não é UTF-8");
    }
    auto signature = minisign::read_signature(text);
    if (!signature) return failure(Kind::signature, std::string(minisign::fault_text(signature.error())));
    return *signature;
}

// A verifier for the release's file; the global signature is checked here, so the comment's
// tokens may be trusted: they must name this version and platform.
Outcome<minisign::Verifier> start_verifier(const UpdaterSetup& setup, const Release& release) {
    auto key = configured_key(setup);
    if (!key) return std::unexpected(key.error());
    auto signature = release_signature(release.signature);
    if (!signature) return std::unexpected(signature.error());
    // This has to succeed before the trusted comment is read below, since the tokens mean
    // something only after the global signature over them has been checked.
    auto verifier = minisign::Verifier::start(*key, *signature);
    if (!verifier) return failure(Kind::signature, std::string(minisign::fault_text(verifier.error())));
    auto version = minisign::comment_value(signature->trusted_comment, "versao");
    auto platform = minisign::comment_value(signature->trusted_comment, "plataforma");
    // The version must match as text, not by precedence: a release "1.0.28+2" whose comment says
    // "1.0.28" is refused. A missing token is an empty optional, which never equals the filled one
    // beside it, so it is refused too.
    if (version != std::optional<std::string_view>(release.version) ||
        platform != std::optional<std::string_view>(platform_word()))
        return failure(Kind::signature, "o comentário assinado é de outra versão ou plataforma");
    return std::move(*verifier);
}

std::optional<std::filesystem::path> executable_path(const UpdaterSetup& setup) {
    // A path set in the setup wins over the running program's own, which is how tests aim the
    // updater at a temporary file.
    if (setup.executable) return setup.executable;
    return platform::own_executable();
}

// A system install (a folder of another owner, or one the user may not write) is updated by the
// system's packages, never by the program itself.
Outcome<void> folder_is_users(const std::filesystem::path& folder) {
    struct stat st {};
    // The folder is what matters, not the executable's own mode: creating the temporary file and
    // renaming over the old one both change directory entries.
    if (::stat(folder.c_str(), &st) != 0) return failure(Kind::not_writable, errno_text("pasta do executável"));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || ::access(folder.c_str(), W_OK) != 0)
        return failure(Kind::not_writable, "a pasta do executável não é do usuário");
    return {};
}

bool write_all(int fd, std::string_view bytes) {
    // write may take only part of the bytes: if 4 of 10 are accepted, the next round offers the
    // remaining 6. An interrupted call is retried, and a zero result counts as failure so the loop
    // cannot spin forever.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The temporary file of one download: deleted unless kept.
struct TempFile {
    std::filesystem::path path;
    int fd = -1;
    // Covers every early co_return of download_now: until keep() is called, leaving the scope
    // closes and deletes the file.
    ~TempFile() {
        if (fd < 0) return;
        ::close(fd);
        ::unlink(path.c_str());
    }
    Staged keep(std::string version) {
        Staged staged{std::move(version), path, fd};
        // Hands the descriptor to the Staged value; with -1 here the destructor leaves the file
        // and its lock alone.
        fd = -1;
        return staged;
    }
};

class Progress {
public:
    Progress(App& app, std::optional<std::uint64_t> total) : app_(app), total_(total) {}
    // The first call always emits, as `last_` is empty. After that, calls at 100 ms and 260 ms
    // would drop the first and emit the second. Reaching the announced total skips the spacing, so
    // the final count is shown; with no total there is no such exception.
    void report(std::uint64_t received) {
        auto now = app_.clock().steady_now();
        bool finished = total_ && received == *total_;
        if (!finished && last_ && now - *last_ < kProgressSpacing) return;
        last_ = now;
        app_.events().emit(kProgressEvent,
                           {{"received", received}, {"total", total_ ? json::json(*total_) : json::json()}});
    }

private:
    App& app_;
    std::optional<std::uint64_t> total_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// Answers none for a missing header, a character that is not a digit, or a number too large. The
// download then simply runs without a known total.
std::optional<std::uint64_t> content_length(const http::Head& head) {
    auto text = head.header("content-length");
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : trim_white_space(*text)) {
        // Tested before multiplying so the value cannot wrap: the largest one let through is
        // 1844674407370955160, and ten times that plus 9 still fits in 64 bits.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Whether `name` is a download's temporary file: the prefix, then a UUID in its 8-4-4-4-12 form.
bool temporary_name(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return false;
    name.remove_prefix(kTempPrefix.size());
    // 32 hexadecimal digits and 4 hyphens. Matching the whole shape keeps the sweep off other
    // files that merely share the prefix.
    if (name.size() != 36) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Deletes the temporary files that downloads cut short (a crash, a kill) left beside the
// executable: regular files of this user only, never through a link. A download in progress, or
// an update downloaded and not yet installed, holds a lock on its file and keeps it. Answers how
// many went. Blocking.
std::size_t sweep_folder(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    // The error_code forms do not throw: a folder that cannot be opened, or an error midway, ends
    // the loop with the count so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!temporary_name(it->path().filename().string())) continue;
        const auto& path = it->path();
        // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO with a
        // matching name from blocking the sweep.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        // The order matters. The opened file is checked first, then locked without waiting, which
        // fails while a download or a staged update holds it, even in this process, as each open
        // has its own flock. Only then is the name looked up again: equal device and inode numbers
        // show that it still leads to the file just locked.
        bool leftover = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
                        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                        named.st_dev == held.st_dev && named.st_ino == held.st_ino;
        // Deleted before the descriptor is closed, so the lock is still held while the name goes.
        if (leftover && ::unlink(path.c_str()) == 0) ++removed;
        ::close(fd);
    }
    return removed;
}

// Outside the coroutine: the field list is a braced list.
void log_swept(std::size_t removed) {
    log::info(kTarget, "restos de atualização apagados", {{"apagados", std::to_string(removed)}});
}

boost::asio::awaitable<void> sweep_now(App& app, const UpdaterState& state) {
    auto executable = executable_path(state.setup);
    if (!executable) co_return;
    auto folder = executable->parent_path();
    // The folder walk blocks, so it runs on the pool. Capturing `folder` by reference works
    // because this coroutine stays suspended, with its frame alive, until the work ends.
    auto removed = co_await async::on_pool(app.blocking(), [&folder] { return sweep_folder(folder); });
    if (removed > 0) log_swept(removed);
}

boost::asio::awaitable<Outcome<ordered_json>> check_now(App& app, UpdaterState& state) {
    const Settings& settings = app.settings();
    const UpdaterSetup& setup = state.setup;
    http::ClientOptions options;
    options.connect_timeout = setup.check_timeout;
    options.total_timeout = setup.check_timeout;
    options.max_body = kDocumentCap;
    http::Client client(app, options);
    auto response = co_await client.send(http::Request::get(setup.endpoint));
    if (!response) {
        // An oversized document means the server did answer, so it is `failed`; other transport
        // errors count as `offline`.
        Kind kind = response.error().kind == http::Failure::Kind::too_large ? Kind::failed : Kind::offline;
        co_return failure(kind, http::describe_http_error(response.error()));
    }
    if (!response->head.success())
        co_return failure(Kind::failed, "o servidor respondeu " + http::status_text(response->status()));
    auto release = read_release(response->body);
    if (!release) co_return std::unexpected(release.error());
    auto current = parse_version(settings.version);
    auto offered = *release ? parse_version((*release)->version) : std::nullopt;
    // Tells an unreadable version, which is an error, from a document with no entry for this
    // platform, which leaves `offered` empty without being one.
    if (*release && !offered) co_return failure(Kind::failed, "versão ilegível: " + (*release)->version);
    {
        // From here the document is known to be readable, so what an earlier check found is
        // forgotten even if nothing newer is offered. The failures above return before this point
        // and leave the earlier `pending` in place.
        std::lock_guard lock(state.mutex);
        state.pending.reset();
    }
    // Only a strictly greater version counts: with 1.0.28 running, both 1.0.28 and 1.0.28-rc.1
    // answer null. So does a running version that cannot be parsed, as there is nothing to compare
    // with.
    if (!*release || !current || compare(*offered, *current) != std::strong_ordering::greater)
        co_return ordered_json(nullptr);
    Release found = std::move(**release);
    log::info(kTarget, "atualização encontrada", {{"versao", found.version}});
    ordered_json answer = ordered_json::object();
    answer["version"] = found.version;
    answer["currentVersion"] = settings.version;
    answer["date"] = found.date ? ordered_json(*found.date) : ordered_json(nullptr);
    answer["notes"] = found.notes ? ordered_json(*found.notes) : ordered_json(nullptr);
    // Taken after the last co_await, so the mutex is never held while the coroutine is suspended.
    // `found` is moved only now because the log line and the answer above still read it.
    std::lock_guard lock(state.mutex);
    state.pending = std::move(found);
    co_return answer;
}

boost::asio::awaitable<Outcome<ordered_json>> download_now(App& app, UpdaterState& state) {
    const UpdaterSetup& setup = state.setup;
    std::optional<Release> release;
    {
        std::lock_guard lock(state.mutex);
        // A copy, not a move: `pending` survives a failed download, which can then be tried again
        // without another check.
        release = state.pending;
    }
    if (!release) co_return failure(Kind::not_checked, "nenhuma atualização conferida");
    auto executable = executable_path(setup);
    if (!executable) co_return failure(Kind::failed, "caminho do executável desconhecido");
    std::filesystem::path folder = executable->parent_path();
    if (auto mine = folder_is_users(folder); !mine) co_return std::unexpected(mine.error());
    // The key, signature and comment are settled before any file is created or byte fetched, and a
    // refusal here still leaves an earlier staged update intact.
    auto verifier = start_verifier(setup, *release);
    if (!verifier) co_return std::unexpected(verifier.error());

    // Past this point the earlier download is gone, even if the new one fails. Dropping it also
    // leaves `staged` empty for the assignment at the end, which would otherwise lose an open
    // descriptor.
    state.drop_staged();
    TempFile temp;
    // In the executable's own folder, so that the later rename stays within one directory and
    // replaces the program in a single step.
    temp.path = folder / (std::string(kTempPrefix) + new_uuid_v4());
    // O_EXCL insists on a new file, and mode 0600 keeps it private and not executable until
    // install_staged changes the mode.
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (temp.fd < 0) co_return failure(Kind::failed, errno_text("arquivo temporário"));
    // Held while the file lives: the sweep of leftovers takes only files nobody holds.
    (void)::flock(temp.fd, LOCK_EX | LOCK_NB);

    http::ClientOptions options;
    options.follow_redirects = true;  // at most 5, https only
    options.low_speed = http::LowSpeed{setup.piece_timeout, 1};
    options.max_body = setup.max_size;
    options.url_rule = http::UrlRule::https_or_loopback;
    http::Client client(app, options);
    auto stream = co_await client.open(http::Request::get(release->url));
    if (!stream) {
        // A URL that breaks `url_rule` is the document's fault, not the network's, hence `failed`.
        Kind kind = stream.error().kind == http::Failure::Kind::refused_url ? Kind::failed : Kind::offline;
        co_return failure(kind, http::describe_http_error(stream.error()));
    }
    if (!stream->head().success())
        co_return failure(Kind::failed, "o servidor respondeu " + http::status_text(stream->status()));
    auto total = content_length(stream->head());
    // An announced size over the limit stops the download before its body is read. The count
    // inside the loop covers a missing or understated length.
    if (total && *total > setup.max_size) co_return failure(Kind::failed, "atualização grande demais");

    Progress progress(app, total);
    std::uint64_t received = 0;
    minisign::Verifier& v = *verifier;
    int fd = temp.fd;
    while (true) {
        // Three outcomes: an error, an empty optional at the end of the body, or a piece of data.
        auto chunk = co_await stream->next_chunk();
        if (!chunk) co_return failure(Kind::offline, http::describe_http_error(chunk.error()));
        if (!*chunk) break;
        const std::string& piece = **chunk;
        received += piece.size();
        if (received > setup.max_size) co_return failure(Kind::failed, "atualização grande demais");
        // Hashing and writing run on the pool, and each piece is awaited before the next is asked
        // for. That keeps the pieces in order for the verifier and `piece` alive while the lambda
        // uses it.
        bool written = co_await async::on_pool(app.blocking(), [&v, &piece, fd] {
            v.update(piece);
            return write_all(fd, piece);
        });
        if (!written) co_return failure(Kind::failed, errno_text("gravar a atualização"));
        progress.report(received);
    }
    // The contents reach the disk before any rename, so a power cut after the install should not
    // leave the executable's name on unwritten data.
    bool synced = co_await async::on_pool(app.blocking(), [fd] { return ::fsync(fd) == 0; });
    if (!synced) co_return failure(Kind::failed, errno_text("gravar a atualização"));
    // The signature covers the whole file, so it is decided only here. On a mismatch TempFile
    // deletes what was written, and nothing reaches `staged`.
    if (auto checked = v.finish(); !checked)
        co_return failure(Kind::signature, std::string(minisign::fault_text(checked.error())));
    std::lock_guard lock(state.mutex);
    state.staged = temp.keep(release->version);
    co_return ordered_json(nullptr);
}

// Renames the staged file over the executable once it is sure the path still holds the file that
// was hashed.
Outcome<std::string> install_staged(const Staged& staged, const std::filesystem::path& executable) {
    struct stat held {
    }, named{};
    if (::fstat(staged.fd, &held) != 0 || ::lstat(staged.path.c_str(), &named) != 0)
        return failure(Kind::failed, errno_text("atualização baixada"));
    // Device and inode numbers together identify a file, so a difference means the name now leads
    // to something other than the open descriptor.
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || !S_ISREG(named.st_mode))
        return failure(Kind::failed, "o arquivo baixado foi trocado");
    // Set through the descriptor, so the mode lands on the file that was hashed whatever the path
    // says.
    if (::fchmod(staged.fd, 0755) != 0) return failure(Kind::failed, errno_text("permissões da atualização"));
    // rename swaps the name in one step: the path holds either the old program or the new one, and
    // the running process keeps its old file.
    if (::rename(staged.path.c_str(), executable.c_str()) != 0)
        return failure(Kind::failed, errno_text("instalar a atualização"));
    // Syncing the folder makes the rename itself durable. Failing to open it is not an error, as
    // the update is already in place.
    int dir = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return staged.version;
}

boost::asio::awaitable<Outcome<ordered_json>> install_now(App& app, UpdaterState& state) {
    auto executable = executable_path(state.setup);
    if (!executable) co_return failure(Kind::failed, "caminho do executável desconhecido");
    std::optional<Staged> staged;
    {
        std::lock_guard lock(state.mutex);
        // Moving out of an optional leaves it engaged, hence the reset below. From here this
        // coroutine alone owns the descriptor and the file, and must close the one and, on
        // failure, delete the other.
        staged = std::move(state.staged);
        state.staged.reset();
    }
    if (!staged) co_return failure(Kind::not_checked, "nenhuma atualização baixada");
    auto installed = co_await async::on_pool(app.blocking(),
                                             [&staged, &executable] { return install_staged(*staged, *executable); });
    ::close(staged->fd);
    if (!installed) {
        ::unlink(staged->path.c_str());
        co_return std::unexpected(installed.error());
    }
    {
        std::lock_guard lock(state.mutex);
        // Only success clears `pending`: a new download then needs a new check, while after a
        // failed install the same release can be downloaded again.
        state.pending.reset();
    }
    log::info(kTarget, "atualização conferida e instalada", {{"versao", *installed}});
    co_return ordered_json(nullptr);
}

}  // namespace

std::string_view platform_word() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

UpdaterSetup& setup(App& app) {
    auto& state = app.ensure<UpdaterState>();
    // Filled in once, so changes a caller makes through the returned reference are not overwritten
    // by later calls. `executable` stays empty, which makes executable_path fall back to the
    // running program.
    std::call_once(state.made, [&] {
        const Settings& settings = app.settings();
        state.setup.endpoint = "https://" + settings.release_host + "/releases/latest.json";
        state.setup.pubkey = settings.updater_pubkey;
    });
    return state.setup;
}

std::string_view UpdateError::code() const {
    switch (kind) {
        case Kind::offline:
            return "update_offline";
        case Kind::signature:
            return "update_signature";
        case Kind::not_checked:
            return "update_not_checked";
        case Kind::not_writable:
            return "update_not_writable";
        case Kind::failed:
            return "update_failed";
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return "update_failed";
}

std::string UpdateError::log_text() const {
    return std::string(code()) + ": " + detail;
}

boost::asio::awaitable<Result<ordered_json>> check(App& app) {
    setup(app);
    auto& state = app.ensure<UpdaterState>();
    auto guard = co_await state.busy.lock();
    // Calls sweep_now and not sweep_leftovers, which would wait for the `busy` lock this coroutine
    // already holds.
    co_await sweep_now(app, state);
    co_return to_result(co_await check_now(app, state));
}

boost::asio::awaitable<void> sweep_leftovers(App& app) {
    setup(app);
    auto& state = app.ensure<UpdaterState>();
    auto guard = co_await state.busy.lock();
    co_await sweep_now(app, state);
}

void start_leftover_sweep(App& app) {
    // Nobody awaits the sweep; it queues for `busy` like any other operation.
    async::spawn_detached(app.runtime(), sweep_leftovers(app));
}

boost::asio::awaitable<Result<ordered_json>> download(App& app) {
    setup(app);
    auto& state = app.ensure<UpdaterState>();
    auto guard = co_await state.busy.lock();
    co_return to_result(co_await download_now(app, state));
}

boost::asio::awaitable<Result<ordered_json>> install(App& app) {
    setup(app);
    auto& state = app.ensure<UpdaterState>();
    auto guard = co_await state.busy.lock();
    co_return to_result(co_await install_now(app, state));
}

boost::asio::awaitable<Result<ordered_json>> download_and_install(App& app) {
    setup(app);
    auto& state = app.ensure<UpdaterState>();
    // One lock spans both steps, so no other operation can replace or drop the staged file between
    // them. That is why the inner functions are called instead of download and install, which
    // would each wait for this same lock.
    auto guard = co_await state.busy.lock();
    auto downloaded = co_await download_now(app, state);
    if (!downloaded) co_return to_result(std::move(downloaded));
    co_return to_result(co_await install_now(app, state));
}

}  // namespace zub::updater
