// Plugin engines as real processes (the fake_engine helper): the start under the engine table,
// the line protocol both ways, the watcher's "motor.fechou", the stops and the process job.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/asio/io_context.hpp>

#include "auth/session.hpp"
#include "lib/log.hpp"
#include "plugins/execucao/motores.hpp"
#include "support/child_process.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace zub::plugins::execucao {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Falls back to the current directory when ZUB_BUILD_DIR is unset, so the tests can be run by hand
// from the build folder.
fs::path helper(const std::string& name) {
    const char* dir = std::getenv("ZUB_BUILD_DIR");
    return fs::path(dir ? dir : ".") / ("zub_helper_" + name);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but was
// not yet reaped still exists by that test, so its state letter is read as well and 'Z' counts as
// gone.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself contain ")", so the search runs from
    // the end. In "12 (a) b) Z 1" the last ")" is the one after b, and the state letter sits two
    // characters further on.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Gives each test its own app and data folder, and wraps the engine calls so that a test can start
// an engine, send to it and read back the events it caused.
class MotoresTest : public ::testing::Test {
protected:
    MotoresTest() : MotoresTest(nullptr) {}
    explicit MotoresTest(std::shared_ptr<Clock> clock) {
        test::TestAppOptions options;
        options.register_states = false;
        options.clock = std::move(clock);
        app_ = std::make_unique<test::TestApp>(std::move(options));
        // The default grace is 2 s; the shorter one keeps the tests that wait for a kill quick.
        // drain_output keeps its default unless a test changes it.
        app_->app().ensure<MotorWaits>().kill_grace = 300ms;
    }
    // Engines run with dados_ as their working folder, and the members are destroyed after this
    // body, so the engines are stopped and waited for first.
    ~MotoresTest() override {
        matar_todos_os_motores(app());
        test::eventually([&] { return motores_vivos(app()) == 0; });
    }

    App& app() { return app_->app(); }

    // Gives the canal of the engine, or the error of whichever step failed first: registering the
    // dono or starting the engine. The plugin is "crm" in every case, so only dono and sessao tell
    // engines apart.
    std::expected<std::string, std::string> start(std::vector<std::string> args, std::string dono = "p1",
                                                  std::string sessao = "padrao",
                                                  std::map<std::string, std::string> env = {}) {
        PedidoDoMotor pedido{std::move(sessao), std::move(args), std::move(env)};
        // As the command does: the dono registers first.
        if (auto registered = registrar_dono(app(), dono, pedido.sessao); !registered)
            return std::unexpected(registered.error());
        return iniciar_motor(app(), "crm", dono, pedido, helper("fake_engine"), dados_.path(),
                             emissor_do_dono(app(), dono));
    }

    // The "plugin-motor" payloads of one canal, in order.
    std::vector<json> events_of(const std::string& canal) {
        std::vector<json> out;
        for (const auto& e : app_->events().named("plugin-motor")) {
            auto payload = json::parse(e.payload);
            // A payload without a canal yields the empty default and is skipped instead of
            // throwing.
            if (payload["dados"].value("canal", "") == canal) out.push_back(payload);
        }
        return out;
    }
    std::vector<std::string> lines_of(const std::string& canal) {
        std::vector<std::string> out;
        for (const auto& e : events_of(canal))
            if (e["evento"] == "motor.linha") out.push_back(e["dados"]["linha"]);
        return out;
    }
    // Waits for "motor.fechou" and gives its dados, or nothing when the limit passes. Output lines
    // come before that event, so once this returns a value lines_of holds the engine's full
    // output.
    std::optional<json> closed(const std::string& canal, std::chrono::milliseconds limit = 10s) {
        std::optional<json> found;
        test::eventually(
            [&] {
                for (const auto& e : events_of(canal))
                    if (e["evento"] == "motor.fechou") found = e["dados"];
                return found.has_value();
            },
            limit);
        return found;
    }

    // Runs the coroutine on the app's own executor and waits for its result, so a test can send a
    // line as a plain call.
    std::expected<void, std::string> send(const std::string& canal, std::string line, std::string dono = "p1") {
        return test::co_run(app().runtime().get_executor(), enviar_linha(app(), dono, canal, std::move(line)));
    }

    std::unique_ptr<test::TestApp> app_;
    test::TempDir dados_;
};

TEST(ValidarPedidoDoMotor, limits_of_sessao_args_and_env) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        std::optional<std::string> sessao;
        std::optional<std::vector<std::string>> args;
        std::optional<Env> env;
        bool ok;
    };
    std::vector<std::string> args64(64, "a"), args65(65, "a");
    Env env64, env65;
    // Puts V0 to V63 into env64 and only V64 into env65; merging the two afterwards gives env65
    // exactly one entry over the limit.
    for (int i = 0; i < 65; ++i) (i < 64 ? env64 : env65)["V" + std::to_string(i)] = "x";
    env65.insert(env64.begin(), env64.end());
    // The ZUB_ prefix is reserved in any letter case, since "zub_x" and "Zub_X" are refused, but
    // the underscore belongs to it, so "ZUBA" passes. The values with a NUL are built with an
    // explicit length of 3, because a plain literal would end at the NUL and become a valid "a".
    const Case cases[] = {
        {"all absent", std::nullopt, std::nullopt, std::nullopt, true},
        {"64-byte sessao", std::string(64, 's'), std::nullopt, std::nullopt, true},
        {"65-byte sessao", std::string(65, 's'), std::nullopt, std::nullopt, false},
        {"sessao with a space", "a b", std::nullopt, std::nullopt, false},
        {"sessao with a non-ASCII letter", "ação", std::nullopt, std::nullopt, false},
        {"64 args", std::nullopt, args64, std::nullopt, true},
        {"65 args", std::nullopt, args65, std::nullopt, false},
        {"32,768-byte arg", std::nullopt, std::vector<std::string>{std::string(32'768, 'a')}, std::nullopt, true},
        {"32,769-byte arg", std::nullopt, std::vector<std::string>{std::string(32'769, 'a')}, std::nullopt, false},
        {"arg with NUL", std::nullopt, std::vector<std::string>{std::string("a\0b", 3)}, std::nullopt, false},
        {"64 env", std::nullopt, std::nullopt, env64, true},
        {"65 env", std::nullopt, std::nullopt, env65, false},
        {"zub_ lower case", std::nullopt, std::nullopt, Env{{"zub_x", "1"}}, false},
        {"Zub_ mixed case", std::nullopt, std::nullopt, Env{{"Zub_X", "1"}}, false},
        {"bare ZUB_", std::nullopt, std::nullopt, Env{{"ZUB_", "1"}}, false},
        {"ZUBA", std::nullopt, std::nullopt, Env{{"ZUBA", "1"}}, true},
        {"leading _", std::nullopt, std::nullopt, Env{{"_X", "1"}}, true},
        {"leading digit", std::nullopt, std::nullopt, Env{{"1X", "1"}}, false},
        {"128-byte name", std::nullopt, std::nullopt, Env{{std::string(128, 'N'), "1"}}, true},
        {"129-byte name", std::nullopt, std::nullopt, Env{{std::string(129, 'N'), "1"}}, false},
        {"32,769-byte value", std::nullopt, std::nullopt, Env{{"V", std::string(32'769, 'v')}}, false},
        {"value with NUL", std::nullopt, std::nullopt, Env{{"V", std::string("a\0b", 3)}}, false},
    };
    for (const auto& c : cases) {
        auto got = validar_pedido_do_motor(c.sessao, c.args, c.env);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        // error() may be called only on a refused result, so a row that was wrongly accepted is
        // reported by the check above and not read here.
        if (!c.ok && !got) {
            EXPECT_EQ(got.error(), "parametro_invalido") << c.name;
        }
    }
    // An empty sessao is taken as the default one, not refused.
    EXPECT_EQ(validar_pedido_do_motor(std::string(), std::nullopt, std::nullopt)->sessao, "padrao");
}

TEST(ChaveDoUsuario, the_letter_case_of_the_address_does_not_matter) {
    EXPECT_EQ(chave_do_usuario("Ana.Lima@Orvane.com.br"), chave_do_usuario("ana.lima@orvane.com.br"));
    EXPECT_NE(chave_do_usuario("ana.lima@orvane.com.br"), chave_do_usuario("bia@orvane.com.br"));
    // regex_match must cover the whole text, so even a three-character address gives exactly 16
    // lower-case hex digits.
    EXPECT_TRUE(std::regex_match(chave_do_usuario("x@y"), std::regex("[0-9a-f]{16}")));
}

// The fixture overwrites kill_grace, so the defaults are checked on a fresh object.
TEST(MotorWaitsDefaults, two_seconds_each) {
    MotorWaits waits;
    EXPECT_EQ(waits.kill_grace, 2000ms);
    EXPECT_EQ(waits.drain_output, 2000ms);
}

TEST_F(MotoresTest, output_lines_ends_and_bad_utf8_arrive_in_order_before_fechou) {
    // The backslashes are doubled so that the helper receives the escapes as text and writes the
    // real bytes itself. Each out writes just what it is given, which makes the line ends part of
    // the case.
    auto canal = start({"out:a\\r\\n", "out:a\\r\\r\\n", "out:\\n", "out:x\\xffy\\n", "out:abc"});
    ASSERT_TRUE(canal) << canal.error();
    EXPECT_TRUE(std::regex_match(*canal, std::regex("padrao-[0-9a-f]{8}")));
    auto fechou = closed(*canal);
    ASSERT_TRUE(fechou);
    EXPECT_EQ(*fechou, (json{{"canal", *canal}, {"codigo", 0}}));
    // One CR before the LF belongs to the line end and is removed, so "a\r\r\n" keeps its first
    // CR. The invalid byte 0xFF becomes U+FFFD (EF BF BD), an empty line still counts as a line,
    // and "abc" is delivered at the end of the output without any LF.
    EXPECT_EQ(lines_of(*canal), (std::vector<std::string>{"a", "a\r", "", "x\xEF\xBF\xBDy", "abc"}));
    auto events = events_of(*canal);
    EXPECT_EQ(events.back()["evento"], "motor.fechou");
    EXPECT_EQ(events.back()["dono"], "p1");
}

// The checks after the event are made once, without waiting, so the engine must be out of the
// table before "motor.fechou" is emitted. A page that reacts to the event by sending again gets a
// definite canal_fechado.
TEST_F(MotoresTest, an_engine_that_exits_with_3_is_gone_before_its_fechou) {
    auto canal = start({"exit:3"});
    ASSERT_TRUE(canal);
    auto fechou = closed(*canal);
    ASSERT_TRUE(fechou);
    EXPECT_EQ((*fechou)["codigo"], 3);
    EXPECT_EQ(send(*canal, "x").error(), "canal_fechado");
    EXPECT_EQ(motores_vivos(app()), 0u);
}

TEST_F(MotoresTest, lines_sent_reach_the_engine_and_bad_lines_are_refused) {
    // This helper mode answers each line it reads with that line's length, which shows that empty
    // and very long lines arrive whole.
    auto canal = start({"lens"});
    ASSERT_TRUE(canal);
    ASSERT_TRUE(send(*canal, "hello"));
    ASSERT_TRUE(send(*canal, ""));
    ASSERT_TRUE(send(*canal, std::string(kMaxLinhaEnviada, 'z')));
    EXPECT_EQ(send(*canal, std::string(kMaxLinhaEnviada + 1, 'z')).error(), "parametro_invalido");
    // The protocol ends a message at the line end, so an inner LF would turn one message into two.
    // A closing CR is refused too, as it would be taken for part of the line end.
    EXPECT_EQ(send(*canal, "a\nb").error(), "parametro_invalido");
    EXPECT_EQ(send(*canal, "a\r").error(), "parametro_invalido");
    // A real canal under the wrong dono gives the same error as a canal that never existed, so the
    // answer does not reveal which it was.
    EXPECT_EQ(send(*canal, "x", "outro").error(), "canal_fechado");
    EXPECT_EQ(send("padrao-00000000", "x").error(), "canal_fechado");
    // Exactly three answers are expected for the three accepted lines; a refused line that had
    // reached the engine would show up as a fourth or change the list.
    ASSERT_TRUE(test::eventually([&] { return lines_of(*canal).size() == 3; }));
    EXPECT_EQ(lines_of(*canal), (std::vector<std::string>{"len=5", "len=0", "len=16777216"}));
    // Closing: the input closes, the engine ends by itself with its own code.
    ASSERT_TRUE(fechar_motor(app(), "p1", *canal));
    auto fechou = closed(*canal);
    ASSERT_TRUE(fechou);
    EXPECT_EQ((*fechou)["codigo"], 0);
    EXPECT_EQ(fechar_motor(app(), "p1", *canal).error(), "canal_fechado");
}

TEST_F(MotoresTest, an_output_line_at_the_cap_is_delivered_and_one_byte_more_is_dropped) {
    // The line end (LF, or CR LF) does not count against the cap.
    auto canal = start({"bigout:16777216", "out:\\n", "bigout:16777216", "out:\\r\\n", "bigout:16777217", "out:\\n",
                        "bigout:16777217", "out:\\r\\n", "out:next\\n"});
    ASSERT_TRUE(canal);
    log::Capture capture;
    // The engine writes about 64 MiB here, hence the longer limit.
    ASSERT_TRUE(closed(*canal, 30s));
    auto lines = lines_of(*canal);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(16'777'216, 'a'));
    EXPECT_EQ(lines[1], std::string(16'777'216, 'a'));
    // After dropping a long line the reader picks up again at the next line end, so the following
    // short line arrives intact.
    EXPECT_EQ(lines[2], "next");
    EXPECT_TRUE(capture.has("uma linha do motor passou do teto e foi descartada"));
    EXPECT_NE(capture.text().find("teto=16777216"), std::string::npos);
}

// The engines' waits on the App's clock: a manual one, whose time moves only when the test moves
// it (a wait still lasts a hundredth of its length in real time before it looks at the clock
// again). The drain after the end keeps the product's value.
class MotoresOnAManualClockTest : public MotoresTest {
protected:
    // One clock has to go both to the base class, which builds the app with it, and to clock_, so
    // it is created here and passed on through the private constructor.
    MotoresOnAManualClockTest() : MotoresOnAManualClockTest(std::make_shared<ManualClock>(1'700'000'000'000, 0.01)) {}
    ManualClock& clock() { return *clock_; }

private:
    explicit MotoresOnAManualClockTest(std::shared_ptr<ManualClock> clock) : MotoresTest(clock), clock_(clock) {}
    std::shared_ptr<ManualClock> clock_;
};

TEST_F(MotoresOnAManualClockTest, a_page_slower_than_its_engine_holds_the_engine_back_and_loses_no_line) {
    // 50,000 lines of 10 bytes: far more than the pipe, the reader's buffer and the bound hold.
    // Once the engine has written the last of them into the pipe it exits; what the pipe still
    // holds then takes the page far longer than the drain's time-out, but the page keeps
    // taking lines in, never 2 s apart.
    constexpr std::size_t kLines = 50'000;
    auto& page = app_->events();
    // Deliveries are held before the engine starts; otherwise some lines could be taken in before
    // the bound is reached.
    page.hold_deliveries();
    auto canal = start({"lines:50000:10"});
    ASSERT_TRUE(canal);
    // The reader stops at the bound: the engine blocks on its full pipe and cannot end.
    ASSERT_TRUE(test::eventually([&] { return page.undelivered() == kLinhasNaoEntregues; }));
    EXPECT_EQ(motores_vivos(app()), 1u);
    // The page catches up a little at a time, and 1.5 s pass after each step it takes; the
    // engine goes on where it waited.
    log::Capture capture;
    ASSERT_TRUE(test::eventually(
        [&] {
            // Time moves only after a step that took something in, so the gap between two steps is
            // 1.5 s, below the 2 s limit. At 500 lines a step, 50,000 lines need about 100 steps
            // or more, roughly 150 s on this clock, so a drain limit counted from the engine's end
            // alone would lose lines.
            if (page.take_in(500) > 0) clock().advance(1500ms);
            return motores_vivos(app()) == 0;
        },
        60s));
    // The engine can leave the table while its last lines still wait for the page, so the rest is
    // taken in before counting.
    page.take_in();
    // The highest count must equal the bound: reaching it shows that the reader was held back, and
    // not passing it shows that the reader really stopped there.
    EXPECT_EQ(page.most_undelivered(), kLinhasNaoEntregues);
    auto lines = lines_of(*canal);
    EXPECT_EQ(lines.size(), kLines);
    // The helper's 10 bytes a line include the LF, which leaves 9 characters of text. Counting
    // equal lines also catches ones that were cut or joined.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(9, 'x')), static_cast<long>(kLines));
    auto fechou = closed(*canal);
    ASSERT_TRUE(fechou);
    EXPECT_EQ((*fechou)["codigo"], 0);
    EXPECT_FALSE(capture.has("linhas da saída do motor foram descartadas"));
}

TEST_F(MotoresOnAManualClockTest, a_page_that_stops_taking_lines_in_ends_the_drain_with_one_warn_of_the_lines_lost) {
    // 2,000 lines of 10 bytes fit in the pipe: the engine writes them all and exits at once,
    // while the page takes in nothing after the first 256 the reader emitted.
    auto& page = app_->events();
    page.hold_deliveries();
    log::Capture capture;
    auto canal = start({"lines:2000:10"});
    ASSERT_TRUE(canal);
    ASSERT_TRUE(test::eventually([&] { return page.undelivered() == kLinhasNaoEntregues; }));
    // The drain gives up only once the page has taken nothing in for 2 s of the App's clock,
    // counted from the end: that takes at least eight steps of 250 ms.
    int steps = 0;
    // The engine is checked before the clock moves, so a step is counted only while the drain is
    // still waiting. Eight steps of 250 ms make the full 2 s, and fewer would mean that it gave up
    // early.
    ASSERT_TRUE(test::eventually([&] {
        if (motores_vivos(app()) == 0) return true;
        clock().advance(250ms);
        ++steps;
        return false;
    }));
    EXPECT_GE(steps, 8);
    auto fechou = closed(*canal);
    ASSERT_TRUE(fechou);
    EXPECT_EQ((*fechou)["codigo"], 0);
    // The lines emitted before the page stopped are kept; only those still unread when the drain
    // ends are lost.
    EXPECT_EQ(lines_of(*canal).size(), kLinhasNaoEntregues);
    std::vector<log::Record> lost;
    for (auto& r : capture.records())
        if (r.message == "linhas da saída do motor foram descartadas") lost.push_back(std::move(r));
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].level, log::Level::warn);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(lost[0].fields, (Fields{{"plugin", "crm"}, {"canal", *canal}, {"linhas", "1744"}}));
    page.take_in();
}

TEST_F(MotoresTest, an_engine_held_back_by_its_page_still_answers_and_stops) {
    // This test runs on the real clock, where the default drain would add 2 s of waiting.
    app().ensure<MotorWaits>().drain_output = 300ms;
    auto& page = app_->events();
    page.hold_deliveries();  // a page that takes nothing in
    auto canal = start({"lines:50000:10"});
    ASSERT_TRUE(canal);
    ASSERT_TRUE(test::eventually([&] { return page.undelivered() == kLinhasNaoEntregues; }));
    // The engine's input does not depend on its output reader: a line can be sent while that
    // reader is stopped at the bound.
    ASSERT_TRUE(send(*canal, "x"));
    ASSERT_TRUE(fechar_motor(app(), "p1", *canal));
    // Killed after the grace; its reader, still waiting for the page, is given up after the drain.
    auto fechou = closed(*canal);
    ASSERT_TRUE(fechou);
    // A null codigo marks an engine that was killed, as opposed to one that ended with its own
    // exit code.
    EXPECT_TRUE((*fechou)["codigo"].is_null());
    EXPECT_EQ(page.most_undelivered(), kLinhasNaoEntregues);
}

TEST_F(MotoresTest, error_lines_go_to_the_log_cut_or_dropped) {
    log::Capture capture;
    // Covers three fates of an error line: 3,000 bytes are cut to 2,000 for the log, 65,537 bytes
    // exceed the cap and are dropped whole, and 65,536 bytes are still within it and are logged,
    // cut like the first.
    auto canal = start({"err:" + std::string(3000, 'e') + "\\n", "bigerr:65537", "err:\\n", "bigerr:65536",
                        "err:\\r\\n", "err:last\\n"});
    ASSERT_TRUE(canal);
    ASSERT_TRUE(closed(*canal));
    // The test does not rely on the error output being fully logged when "motor.fechou" arrives,
    // so it waits for the last line; the earlier ones come before it.
    ASSERT_TRUE(test::eventually([&] { return capture.has("motor: last"); }));
    EXPECT_TRUE(capture.has("motor: " + std::string(2000, 'e')));
    EXPECT_TRUE(capture.has("motor: " + std::string(2000, 'a')));  // at the cap, ended by CR LF
    EXPECT_NE(capture.text().find("teto=65536"), std::string::npos);
    // Error output goes to the log alone and never reaches the page as "motor.linha".
    EXPECT_TRUE(lines_of(*canal).empty());
}

TEST_F(MotoresTest, an_engine_ignoring_its_closed_input_is_killed_after_the_grace) {
    auto canal = start({"sleep"});
    ASSERT_TRUE(canal);
    ASSERT_TRUE(fechar_motor(app(), "p1", *canal));
    // Any error will do here: the point is that a closing engine takes no more lines, even while
    // its process is still alive.
    EXPECT_EQ(send(*canal, "x").error().size() > 0, true);
    auto fechou = closed(*canal);
    ASSERT_TRUE(fechou);
    EXPECT_TRUE((*fechou)["codigo"].is_null());
}

TEST_F(MotoresTest, one_engine_per_sessao_and_at_most_eight_per_dono) {
    log::Capture capture;
    std::vector<std::string> canais;
    for (int i = 0; i < 8; ++i) {
        auto canal = start({"sleep"}, "p1", "s" + std::to_string(i));
        ASSERT_TRUE(canal) << canal.error();
        canais.push_back(*canal);
    }
    // Starting in a sessao that already has an engine gives back the canal of that engine. This
    // also works with all eight places taken, so the existing engine is looked up before the limit
    // is applied.
    EXPECT_EQ(start({"sleep"}, "p1", "s3"), canais[3]);
    EXPECT_EQ(start({"sleep"}, "p1", "s8").error(), "motor_indisponivel");
    EXPECT_TRUE(capture.has("o plugin pediu motores demais de uma vez"));
    // The limit is counted per dono, so p2 can start the very sessao that p1 was just refused.
    EXPECT_TRUE(start({"sleep"}, "p2", "s8"));
    auto registered = registrar_dono(app(), "p1", "s3");
    ASSERT_TRUE(registered);
    // Registering also reports the engine already running in that sessao, if there is one, which
    // lets a dono find its canal again.
    EXPECT_EQ(*registered, std::optional<std::string>(canais[3]));
}

TEST_F(MotoresTest, a_closed_dono_stays_closed_and_its_engines_stop) {
    auto canal = start({"sleep"}, "p1");
    ASSERT_TRUE(canal);
    fechar_motores_do_dono(app(), "p1");
    // A sessao never used before is refused as well: closing applies to the dono, not only to the
    // engines it had.
    EXPECT_EQ(start({"sleep"}, "p1", "outra").error(), "canal_fechado");
    EXPECT_EQ(registrar_dono(app(), "p1", "padrao").error(), "canal_fechado");
    ASSERT_TRUE(closed(*canal));
    // Closing is recorded even for a dono that never registered or had an engine, so a
    // registration that arrives after the close is still refused.
    fechar_motores_do_dono(app(), "sem-motores");
    EXPECT_EQ(registrar_dono(app(), "sem-motores", "padrao").error(), "canal_fechado");
    EXPECT_TRUE(start({"sleep"}, "p2"));
}

TEST_F(MotoresTest, stopping_every_engine_kills_them_and_closes_the_donos_in_use) {
    auto a = start({"sleep"}, "p1");
    // This engine starts a child of its own and prints that child's pid, which is needed to see
    // whether stopping reaches further than the direct child.
    auto b = start({"grandchild", "sleep"}, "p2");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(test::eventually([&] { return lines_of(*b).size() == 1; }));
    pid_t grandchild = std::stoi(lines_of(*b)[0].substr(std::string("grandchild=").size()));
    // This dono is registered but has no engine, so it shows that being in use means registered,
    // not running something.
    ASSERT_TRUE(registrar_dono(app(), "livre", "padrao"));
    matar_todos_os_motores(app());
    for (const auto& c : {*a, *b}) {
        auto fechou = closed(c);
        ASSERT_TRUE(fechou);
        EXPECT_TRUE((*fechou)["codigo"].is_null());
    }
    // The grandchild has to die too, so killing only the engine's own process would not be enough.
    // It may take a moment to disappear, hence the wait.
    EXPECT_TRUE(test::eventually([&] { return process_gone(grandchild); }));
    EXPECT_EQ(registrar_dono(app(), "p1", "padrao").error(), "canal_fechado");
    EXPECT_EQ(registrar_dono(app(), "livre", "padrao").error(), "canal_fechado");
    // Only the donos known at that moment are closed; a new one can register afterwards, so the
    // stop does not shut the engine table for good.
    EXPECT_TRUE(registrar_dono(app(), "novo", "padrao"));
}

TEST_F(MotoresTest, the_environment_is_cleared_but_for_the_inherited_names_and_the_cores_own) {
    ::setenv("ZUB_TEST_SECRET_OF_THE_CORE", "leak", 1);
    ::setenv("LANG", "pt_BR.UTF-8", 1);
    // Asks for its own PATH, a name that would otherwise be inherited, to show that the request's
    // value wins. The variables set just above exist in this process when the engine starts, so
    // they would leak if the environment were passed on whole.
    auto canal = start({"env"}, "p1", "padrao", {{"PATH", "/custom/bin"}, {"MY_VAR", "1"}});
    ::unsetenv("ZUB_TEST_SECRET_OF_THE_CORE");
    ASSERT_TRUE(canal);
    ASSERT_TRUE(closed(*canal));
    auto lines = lines_of(*canal);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("PATH=/custom/bin"));
    EXPECT_TRUE(has("MY_VAR=1"));
    EXPECT_TRUE(has("LANG=pt_BR.UTF-8"));
    EXPECT_TRUE(has("ZUB_PLUGIN_ID=crm"));
    EXPECT_TRUE(has("ZUB_PLUGIN_DADOS=" + dados_.path().string()));
    EXPECT_TRUE(has("ZUB_PONTE=1"));
    // A process sees its working folder with links resolved, so the expected path is made
    // canonical before the comparison.
    EXPECT_TRUE(has("cwd=" + fs::canonical(dados_.path()).string()));
    for (const auto& l : lines) EXPECT_EQ(l.find("ZUB_TEST_SECRET_OF_THE_CORE"), std::string::npos);
    // The requested PATH must replace the inherited one: with two entries, which of them a program
    // sees would depend on how it searches.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("PATH="); }),
              1);
}

TEST_F(MotoresTest, a_link_named_like_the_executable_is_not_run) {
    test::TempDir folder;
    // The link points at the working helper, so the start can fail only because the path itself is
    // a link, not because its target cannot run.
    fs::create_symlink(helper("fake_engine"), folder.path() / "engine");
    PedidoDoMotor pedido;
    auto got = iniciar_motor(app(), "crm", "p1", pedido, folder.path() / "engine", dados_.path(),
                             emissor_do_dono(app(), "p1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "motor_indisponivel");
    EXPECT_EQ(motores_vivos(app()), 0u);
}

TEST_F(MotoresTest, a_script_engine_runs_from_the_file_checked) {
    test::TempDir folder;
    {
        // The inner block closes the stream, so the whole script is on disk before the file is
        // started.
        std::ofstream script(folder.path() / "engine");
        script << "#!/bin/sh\necho \"ola $1\"\nread linha\necho \"eco $linha\"\n";
    }
    // Grants read, write and execute to the owner and only reading to the rest (0744), since a
    // newly written file has no execute bit.
    fs::permissions(folder.path() / "engine", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    PedidoDoMotor pedido{"padrao", {"mundo"}, {}};
    ASSERT_TRUE(registrar_dono(app(), "p1", pedido.sessao));
    auto canal = iniciar_motor(app(), "crm", "p1", pedido, folder.path() / "engine", dados_.path(),
                               emissor_do_dono(app(), "p1"));
    ASSERT_TRUE(canal) << canal.error();
    ASSERT_TRUE(send(*canal, "linha"));
    auto fechou = closed(*canal);
    ASSERT_TRUE(fechou);
    EXPECT_EQ((*fechou)["codigo"], 0);
    // "mundo" comes from the first argument and "linha" from the line sent, so arguments and input
    // both get through the interpreter to the script.
    EXPECT_EQ(lines_of(*canal), (std::vector<std::string>{"ola mundo", "eco linha"}));
}

TEST_F(MotoresTest, the_data_folder_needs_a_signed_in_user_and_is_private) {
    // Asked before any session is cached, so there is no user for whom a folder could be chosen.
    EXPECT_EQ(pasta_de_dados_do_plugin(app(), "crm").error(), "sem_permissao");
    auth::StoredSession session;
    session.access_token = "at";
    session.email = "Ana.Lima@orvane.com.br";
    auth::cache_session(app(), session);
    auto folder = pasta_de_dados_do_plugin(app(), "crm");
    ASSERT_TRUE(folder) << folder.error();
    // The session holds the address in mixed case and the expected key is made from lower case, so
    // one user always gets the same folder however the address was typed.
    EXPECT_EQ(*folder, app_->data_dir() / "plugins" / "crm" / "dados" / chave_do_usuario("ana.lima@orvane.com.br"));
    // Masking with perms::all leaves the permission bits, which must be exactly the owner's three
    // (0700); access for group or others would fail the check.
    EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ProcessJob, an_engine_dies_with_the_process_that_started_it) {
    test::Child parent({helper("job_parent").string(), helper("fake_engine").string(), "sleep"}, {});
    ASSERT_TRUE(parent.started());
    ASSERT_TRUE(parent.wait_for_output("contained=1", 10s)) << parent.output();
    std::smatch m;
    // The match keeps iterators into the text it searched, so the output is copied into a named
    // string that outlives m.
    std::string out = parent.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("engine=([0-9]+)")));
    pid_t engine = std::stoi(m[1]);
    // Shows that the engine is alive beforehand; without this, one that had failed early would
    // pass the final check.
    EXPECT_FALSE(process_gone(engine));
    // SIGKILL cannot be caught, so the parent gets no chance to stop its engine, and the engine's
    // end has to come from the process job alone.
    parent.signal(SIGKILL);
    parent.wait_exit(10s);
    EXPECT_TRUE(test::eventually([&] { return process_gone(engine); }));
}

}  // namespace
}  // namespace zub::plugins::execucao
