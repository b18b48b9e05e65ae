// The chat's local work on one database of 100,000 meetings × 10 transcript segments and 10,000
// notebook notes (built once, a few minutes, in a temp folder):
// - the source search `buscar_para_o_chat` with 3 and with 12 terms (goal: 3 terms ≤ 50 ms);
// - the notebook context `contexto_das_anotacoes` over the 10,000 notes (goal ≤ 20 ms);
// - the body of a question about a meeting of 5,000 segments and 100 tips (goal ≤ 30 ms);
// - a chat turn's local work until its request reaches the server (1,000 earlier messages, 5
//   earlier files, search and notebook): goal ≤ 50 ms, and ≤ 400 ms with six 8 MiB images. It
//   is timed from the command's start (its arguments made) until the request has left: the fake
//   server has read its last byte from the socket (the transfer of the body on loopback
//   included, what the fake does with it afterwards not).
// Beside each, the bare work it cannot avoid: the one full-text query alone, the notebook listing
// alone, the transcript and tips read alone.
//
// The database is built once per size in a temp folder (over ten minutes at 100,000 meetings) and
// copied for the run; --keep=DIR keeps it in DIR between runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "ask/ask.hpp"
#include "chat/anotacoes.hpp"
#include "chat/busca.hpp"
#include "lib/base64.hpp"
#include "storage/chats.hpp"
#include "storage/fulltext.hpp"
#include "storage/notebook.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace {

using namespace zub;
using namespace std::chrono_literals;
using nlohmann::json;

// ZUB_BENCH_MEETINGS sets a smaller corpus for a quick run (the notes still number 10,000).
const int kMeetings = [] {
    const char* given = std::getenv("ZUB_BENCH_MEETINGS");
    return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 100'000;
}();
constexpr int kSegmentsPerMeeting = 10;
constexpr int kNotes = 10'000;
std::filesystem::path g_keep;

// Words planted with a known share of the texts; filler words ("palavraN") never match a term.
struct Planted {
    const char* word;
    double share;
};
constexpr Planted kPlanted[] = {
    {"auditoria", 0.001},  {"orçamento", 0.02},   {"contrato", 0.10},   {"cronograma", 0.01},
    {"fornecedor", 0.005}, {"campanha", 0.03},    {"licitação", 0.002}, {"servidor", 0.01},
    {"migração", 0.005},   {"treinamento", 0.02}, {"indicador", 0.004}, {"diretoria", 0.05},
};

std::string sentence(std::mt19937& rng, int length) {
    std::uniform_int_distribution<int> filler(0, 19'999);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (!out.empty()) out += ' ';
        out += "palavra" + std::to_string(filler(rng));
    }
    for (const auto& p : kPlanted)
        if (u(rng) < p.share) out += std::string(" ") + p.word;
    return out;
}

const std::string kThreeTerms = "auditoria orçamento contrato";
const std::string kTwelveTerms =
    "auditoria orçamento contrato cronograma fornecedor campanha licitação servidor migração treinamento "
    "indicador diretoria";

// Fills `store` with the corpus: the meetings, the notes, the question's meeting
// and the chat of 1,000 messages.
void fill(Store& store, const std::string& chat_id) {
    std::mt19937 rng(7);
    auto filled = store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        auto meeting =
            ZUB_TRY(db.prepare("INSERT INTO meetings (id, title, started_at_ms, notes) VALUES (?1, ?2, ?3, ?4)"));
        auto segment = ZUB_TRY(
            db.prepare("INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'me', ?2, ?3)"));
        for (int m = 0; m < kMeetings; ++m) {
            const std::string id = "reuniao" + std::to_string(m);
            meeting.reset();
            meeting.bind_all(id, sentence(rng, 3), std::int64_t{m} * 60'000, m % 10 == 0 ? sentence(rng, 60) : "");
            ZUB_TRY_VOID(meeting.run());
            for (int s = 0; s < kSegmentsPerMeeting; ++s) {
                segment.reset();
                segment.bind_all(id, std::int64_t{s} * 5'000, sentence(rng, 15));
                ZUB_TRY_VOID(segment.run());
            }
        }
        auto note =
            ZUB_TRY(db.prepare("INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, "
                               "updated_at_ms) VALUES (?1, NULL, ?2, ?3, ?4, ?4)"));
        for (int n = 0; n < kNotes; ++n) {
            note.reset();
            note.bind_all("nota" + std::to_string(n), sentence(rng, 4), sentence(rng, 120), std::int64_t{n});
            ZUB_TRY_VOID(note.run());
        }
        return tx.commit();
    });
    if (!filled) throw std::runtime_error("corpus");

    // The question's meeting: 5,000 segments and 100 tips.
    std::vector<NewSegment> segments(5'000);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        segments[i].text = sentence(rng, 15);
        segments[i].atMs = static_cast<std::int64_t>(i) * 2'000;
    }
    if (!insert_segments(store, "reuniao1", segments)) throw std::runtime_error("segments");
    for (int i = 0; i < 100; ++i)
        if (!insert_tip(store, "reuniao1", "alerta", "media", sentence(rng, 12), std::nullopt, i))
            throw std::runtime_error("tips");

    // The chat: 1,000 earlier messages, five of them with a file.
    if (!create_chat(store, chat_id, std::nullopt, "")) throw std::runtime_error("chat");
    for (int i = 0; i < 1'000; ++i) {
        std::vector<NewChatDocument> documents;
        if (i % 200 == 0)
            documents.push_back({"arquivo" + std::to_string(i) + ".txt", "texto", "text/plain", 30'000,
                                 std::string(30'000, 'a'), false});
        if (!append_chat_message(store, chat_id, i % 2 ? "assistant" : "user", sentence(rng, 40), {}, documents, {}))
            throw std::runtime_error("messages");
    }
}

// The corpus's database file, built once into the kept folder (or a temp one).
std::filesystem::path built_database(const std::string& chat_id) {
    static test::TempDir scratch;
    const auto folder = (g_keep.empty() ? scratch.path() : g_keep) / ("chat-" + std::to_string(kMeetings));
    if (!std::filesystem::exists(folder / "built")) {
        std::filesystem::remove_all(folder);
        {
            auto store = open_store(folder);
            if (!store) throw std::runtime_error("open_store");
            fill(**store, chat_id);
            auto truncated =
                (*store)->with([](db::Connection& db) { return db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"); });
            if (!truncated) throw std::runtime_error("checkpoint");
        }
        std::ofstream(folder / "built") << "";
    }
    return folder / "zub.db";
}

test::TestAppOptions without_store(test::FakeBackend& server) {
    auto options = test::backend_options(server);
    options.register_states = false;
    return options;
}

struct Corpus {
    test::FakeBackend server;
    test::TestApp app;
    std::shared_ptr<Store> store;
    std::string chat_id = "conversa";
    std::atomic<std::int64_t> arrived_ns{0};  // when the chat route's request had been read

    Corpus() : app(without_store(server)) {
        std::filesystem::copy_file(built_database(chat_id), app.data_dir() / "zub.db",
                                   std::filesystem::copy_options::overwrite_existing);
        auto opened = open_store(app.data_dir());
        if (!opened) throw std::runtime_error("open_store");
        store = *opened;
        app.app().manage(std::move(*opened));
        register_states_after_store(app.app());
        test::sign_in_directly(app, server.identity(), 24h);
        server.route("POST", "/api/v1/chat", [this](const test::FakeRequest&) {
            arrived_ns = server.last_request_read_at().time_since_epoch().count();
            return test::Reply::sse({{{"type", "done"}, {"text", "ok"}}});
        });
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_buscar_para_o_chat(benchmark::State& state) {
    auto& c = corpus();
    const std::string& text = state.range(0) == 3 ? kThreeTerms : kTwelveTerms;
    const std::vector<std::string> kinds = {"transcript", "notes", "shared", "notebook"};
    std::size_t sources = 0;
    for (auto _ : state) {
        auto found = chat::buscar_para_o_chat(*c.store, text, std::nullopt, kinds).value();
        sources = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["sources"] = static_cast<double>(sources);
    state.SetLabel(std::to_string(state.range(0)) + " terms");
}
BENCHMARK(BM_buscar_para_o_chat)->Arg(3)->Arg(12)->Unit(benchmark::kMillisecond);

// Bare: the search's one full-text query (24 transcript hits, 10 document hits), nothing after.
void BM_bare_search_hits(benchmark::State& state) {
    auto& c = corpus();
    const std::string& text = state.range(0) == 3 ? kThreeTerms : kTwelveTerms;
    std::string query;
    for (const auto& t : chat::termos_da_busca(text)) query += (query.empty() ? "\"" : " OR \"") + t + "\"*";
    const std::vector<std::string> types = {"notes",        "lousa_notes", "shared",
                                            "lousa_shared", "notebook",    "lousa_notebook"};
    for (auto _ : state) benchmark::DoNotOptimize(search_hits(*c.store, query, 24, 10, types).value());
    state.SetLabel(std::to_string(state.range(0)) + " terms");
}
BENCHMARK(BM_bare_search_hits)->Arg(3)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_contexto_das_anotacoes(benchmark::State& state) {
    auto& c = corpus();
    ChatMessage earlier;
    earlier.role = "assistant";
    earlier.text = "`````zub-anotacao\nacao: editar\ntitulo: X\nid: nota17\n---\ntexto\n`````";
    const std::vector<ChatMessage> history(20, earlier);
    const std::vector<std::string> references = {"nota5", "nota9000"};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            chat::contexto_das_anotacoes(*c.store, "o que ficou do orçamento da campanha?", history, references)
                .value());
}
BENCHMARK(BM_contexto_das_anotacoes)->Unit(benchmark::kMillisecond);

// Bare: the notebook listing alone (every folder and note without bodies).
void BM_bare_notebook_listing(benchmark::State& state) {
    auto& c = corpus();
    for (auto _ : state) benchmark::DoNotOptimize(notebook_listing(*c.store).value());
}
BENCHMARK(BM_bare_notebook_listing)->Unit(benchmark::kMillisecond);

void BM_corpo_da_pergunta(benchmark::State& state) {
    auto& c = corpus();
    const std::map<std::string, std::string> lousas;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ask::corpo_da_pergunta(*c.store, "reuniao1", "o que decidimos?", lousas, 1'000'000).value());
}
BENCHMARK(BM_corpo_da_pergunta)->Unit(benchmark::kMillisecond);

// Bare: the meeting's transcript and tips read alone.
void BM_bare_transcript_and_tips(benchmark::State& state) {
    auto& c = corpus();
    for (auto _ : state) {
        benchmark::DoNotOptimize(transcript(*c.store, "reuniao1").value());
        benchmark::DoNotOptimize(tips_of_meeting(*c.store, "reuniao1").value());
    }
}
BENCHMARK(BM_bare_transcript_and_tips)->Unit(benchmark::kMillisecond);

// A whole turn, timed until the route has read the request; range(0) images of 8 MiB each.
void BM_chat_turn_until_the_request_leaves(benchmark::State& state) {
    auto& c = corpus();
    json args = {{"chatId", c.chat_id},
                 {"text", "resuma o orçamento e o contrato da campanha"},
                 {"search", {"transcript", "notes", "notebook"}}};
    if (state.range(0) > 0) {
        std::string png(8'388'608, '\0');
        for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 2654435761u >> 24);
        const std::string data = base64::encode(png);
        json images = json::array();
        for (int i = 0; i < state.range(0); ++i)
            images.push_back({{"name", "foto.png"}, {"mime", "image/png"}, {"data", data}});
        args["images"] = std::move(images);
    }
    for (auto _ : state) {
        c.arrived_ns = 0;
        c.server.clear_requests();
        json given = args;
        auto start = std::chrono::steady_clock::now();
        auto answer = c.app.invoke("chat_send", std::move(given));
        if (!answer || c.arrived_ns == 0) {
            state.SkipWithError("the turn failed");
            break;
        }
        auto arrived = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(c.arrived_ns.load()));
        state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
    }
    state.SetLabel(std::to_string(state.range(0)) + " images");
}
BENCHMARK(BM_chat_turn_until_the_request_leaves)
    ->Arg(0)
    ->Arg(6)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--keep=", 7) == 0) g_keep = argv[i] + 7;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
