#pragma once
// The one settings record: identity, the build's settings and the knobs tests turn.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zub {

struct Settings {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::string backend_url;          ///< https, no trailing slash
    std::string graph_url;            ///< Microsoft Graph's service root (v1.0), no trailing slash
    std::string mail_domain;          ///< allowed sign-in mail domain
    std::string frame_parent_domain;  ///< frame source: parent of backend and release bucket
    std::string frame_org_domain;     ///< frame source: organisation's domain
    std::string release_host;         ///< host of the release bucket
    std::string updater_pubkey;       ///< minisign public key file, base64 (152 characters)
    std::string plugins_pubkey;       ///< the plugin engines' signing key, in the same form
    /// The application data folder (absolute); none means the user's data base + identifier.
    std::optional<std::filesystem::path> data_dir;
    /// Plain http to loopback addresses is accepted where https is required (tests only).
    bool allow_loopback_http = false;
    /// Connect and total time-outs of the identity platform's token requests (the refresh holds
    /// the App's refresh lock while it waits).
    std::chrono::milliseconds token_connect_timeout{10'000};
    std::chrono::milliseconds token_total_timeout{30'000};
    /// Total time-out of a people-directory request: connection, request, head and whole body.
    std::chrono::milliseconds directory_timeout{4'000};
    /// Every request is abandoned when fewer than `low_speed_bytes` bytes arrive or leave within
    /// `low_speed_window` (a server that accepts and then stalls or trickles).
    std::chrono::milliseconds low_speed_window{30'000};
    std::size_t low_speed_bytes = 30;
    /// Total time-out of a short JSON backend route: connection, request, head and whole body.
    std::chrono::milliseconds backend_timeout{30'000};
    /// Total time-out of a list route whose answer may be large (the workspace, lists).
    std::chrono::milliseconds backend_list_timeout{120'000};
    /// Total time-out of each meeting upload request: this much, plus the time the request body
    /// takes at `upload_min_rate` bytes a second.
    std::chrono::milliseconds upload_timeout{60'000};
    std::size_t upload_min_rate = 32 * 1024;
    /// Total time-out of the request that files a meeting into a group.
    std::chrono::milliseconds group_move_timeout{15'000};
    /// How long `update_meeting` waits for the live room to take a new title before it stores the
    /// notes without it ("sync_offline").
    std::chrono::milliseconds room_notice_timeout{5'000};
    /// Live room socket: the bound on opening it (TCP, TLS, upgrade), the wait for the room's
    /// "ready" after the upgrade, and the idle time after which a silent room counts as gone (a
    /// ping goes out at half of it, so a live room always answers in time).
    std::chrono::milliseconds room_connect_timeout{30'000};
    std::chrono::milliseconds room_ready_timeout{10'000};
    std::chrono::milliseconds room_idle_timeout{30'000};
    /// Total time-outs of the live room's join (held under the process-wide join lock, so one
    /// stalled join cannot block every other), of each check-in and of the leave message.
    std::chrono::milliseconds live_join_timeout{15'000};
    std::chrono::milliseconds live_checkin_timeout{15'000};
    std::chrono::milliseconds live_leave_timeout{15'000};
    /// The pause between two attempts of a recording's start to open its room socket.
    std::chrono::milliseconds live_connect_retry_pause{2'000};
    /// The synchronisation worker's pause between two passes.
    std::chrono::milliseconds sync_pause{30'000};
    /// The largest backup blob downloaded and the largest backup document, as text, made or
    /// inflated (a backup that could not be restored is never made; a gzip bomb stops here).
    std::size_t backup_max_bytes = std::size_t{1} << 30;
    /// How long a sign-in waits for the browser to come back before it gives up ("callback").
    std::chrono::milliseconds login_wait{5 * 60 * 1000};

    /// The helper program that reads attached PDF and Office files in a process of its own; none:
    /// "zub-extract" beside the running program.
    std::optional<std::filesystem::path> extract_helper;
    /// The bounds of one such helper: its address space and CPU time (it sets them on itself) and
    /// the time after which the app kills it.
    struct ExtractLimits {
        std::uint64_t memory_bytes = 1024ull * 1024 * 1024;
        std::uint32_t cpu_seconds = 20;
        std::chrono::milliseconds kill_after{30'000};
    };
    ExtractLimits extract_limits;

    /// The product's settings as this build was configured.
    static Settings from_build();
};

/// The application data folder: settings.data_dir, else user_data_base_of_process() followed by
/// the identifier. None when no absolute folder is known (a relative data_dir included).
std::optional<std::filesystem::path> resolve_data_folder(const Settings& settings);

/// The local (not roaming) application data folder: the plugin engines and their data folders.
/// Linux has no roaming split, so it is the application data folder itself.
std::optional<std::filesystem::path> local_data_folder(const Settings& settings);

}  // namespace zub
