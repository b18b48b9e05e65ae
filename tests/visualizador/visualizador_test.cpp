// Viewer panes: the area's reading, validity and placement, the navigation rule, and the
// commands on the headless windows double.
#include "visualizador/visualizador.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/log.hpp"
#include "support/test_app.hpp"
#include "visualizador/area.hpp"
#include "visualizador/navigation.hpp"

namespace zub::visualizador {
namespace {

using nlohmann::json;
using platform::FakeWindows;
using platform::WindowEvent;

// A pane area arrives in two shapes. The object form needs all four keys as numbers and ignores
// the rest, so "other" does no harm; the array form needs exactly four numbers in the order x, y,
// width, height. Text such as "1" is not converted, and each failed reading gives nullopt rather
// than a partly filled area.
TEST(ViewerArea, reads_an_object_or_an_array_of_four_numbers) {
    struct Case {
        const char* name;
        json value;
        std::optional<Area> expected;
    } cases[] = {
        {"object", json{{"x", 1}, {"y", 2.5}, {"width", 3}, {"height", 4}, {"other", "x"}}, Area{1, 2.5, 3, 4}},
        {"array", json::array({1, 2, 3, 4}), Area{1, 2, 3, 4}},
        {"missing key", json{{"x", 1}, {"y", 2}, {"width", 3}}, std::nullopt},
        {"text value", json{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}, std::nullopt},
        {"three numbers", json::array({1, 2, 3}), std::nullopt},
        {"five numbers", json::array({1, 2, 3, 4, 5}), std::nullopt},
        {"null", json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_area(c.value), c.expected) << c.name;
}

// The limits are inclusive. A position of -20000 passes and -20001 fails; a side of 20000 passes
// and 20000.5 fails, as does any side below 1. Infinity and NaN are refused as well, so they never
// count as a position inside the range.
TEST(ViewerArea, is_valid_within_twenty_thousand_and_at_least_one_pixel) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Area area;
        bool valid;
    } cases[] = {
        {{-20000, 0, 1, 1}, true},          {{0, 0, 0.5, 10}, false},      {{-20001, 0, 10, 10}, false},
        {{0, 0, 10, 20000.5}, false},       {{0, 0, 10, 20000}, true},     {{inf, 0, 10, 10}, false},
        {{0, std::nan(""), 10, 10}, false}, {{10.5, 20, 100, 0.9}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_area(c.area), c.valid)
            << c.area.x << "," << c.area.y << " " << c.area.width << "x" << c.area.height;
}

TEST(ViewerArea, placement_rounds_half_away_from_zero_and_keeps_a_pixel) {
    struct Case {
        platform::Point client;
        double scale;
        Area area;
        Placement expected;
    } cases[] = {
        {{0, 0}, 1.5, {10.5, 20, 100, 1}, {{16, 30}, {150, 2}}},
        {{100, 50}, 1.0, {-0.5, 2.5, 1, 1}, {{99, 53}, {1, 1}}},
        {{0, 0}, 0.1, {0, 0, 1, 1}, {{0, 0}, {1, 1}}},
        {{std::numeric_limits<std::int32_t>::max(), 0},
         2.0,
         {20000, 0, 1, 1},
         {{std::numeric_limits<std::int32_t>::max(), 0}, {2, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(place_in_area(c.client, c.scale, c.area), c.expected);
}

// The allowed domains match by suffix, but only at a dot: contoso.sharepoint.com stays and
// evilsharepoint.com does not. The viewer's own site must match the whole host, whatever its
// letter case, so its sub-domains go outside.
TEST(ViewerNavigation, stays_on_its_site_and_microsoft_services_and_sends_the_rest_outside) {
    struct Case {
        const char* target;
        Decisao expected;
    } cases[] = {
        {"https://contoso.sharepoint.com/doc", Decisao::permitir},  // allowed domain suffix
        {"https://docs.example.org/a", Decisao::permitir},          // the viewer's own site
        {"HTTPS://Docs.Example.org/b", Decisao::permitir},
        {"https://login.microsoftonline.com/x", Decisao::permitir},
        {"https://sharepoint.com/", Decisao::permitir},
        {"https://evilsharepoint.com/", Decisao::abrir_fora},
        {"https://sub.docs.example.org/a", Decisao::abrir_fora},  // same site's sub-domain
        {"http://docs.example.org/a", Decisao::abrir_fora},       // only https stays
        {"https://example.com/", Decisao::abrir_fora},
        {"mailto:a@example.org", Decisao::abrir_fora},
        {"msteams:/l/meetup-join/x", Decisao::abrir_fora},
        {"ms-word:ofe|u|https://x", Decisao::abrir_fora},
        {"blob:https://docs.example.org/1", Decisao::permitir},
        {"about:blank", Decisao::permitir},
        {"https://zub-fechar.invalid/fechar", Decisao::fechar},
        {"file:///etc/passwd", Decisao::recusar},
        {"javascript:alert(1)", Decisao::recusar},
        {"data:text/html,hi", Decisao::recusar},
        {"not an address", Decisao::recusar},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_navigation("docs.example.org", c.target).decisao, c.expected) << c.target;
}

// Staying on plain http takes both a loopback site and the flag set to true. Either one alone
// sends the link outside, as the first and last checks show. The port is not part of the
// comparison: the site is given as a bare host and 8080 still matches.
TEST(ViewerNavigation, plain_http_stays_only_for_a_loopback_site_under_the_test_setting) {
    EXPECT_EQ(decide_navigation("127.0.0.1", "http://127.0.0.1:8080/x", false).decisao, Decisao::abrir_fora);
    EXPECT_EQ(decide_navigation("127.0.0.1", "http://127.0.0.1:8080/x", true).decisao, Decisao::permitir);
    EXPECT_EQ(decide_navigation("example.org", "http://example.org/x", true).decisao, Decisao::abrir_fora);
}

// The script is searched as text here, not run. It must contain the closing address, because that
// is the address decide_navigation answers with fechar.
TEST(ViewerNavigation, the_script_closes_on_escape_in_the_top_frame_only) {
    auto script = viewer_script();
    EXPECT_NE(script.find("window.top !== window"), std::string::npos);
    EXPECT_NE(script.find("defaultPrevented"), std::string::npos);
    EXPECT_NE(script.find(kEnderecoDeFechar), std::string::npos);
    // Adding or removing an allowed domain means changing this number too.
    EXPECT_EQ(kDominiosPermitidos.size(), 18u);
}

class ViewerPanes : public ::testing::Test {
protected:
    // Panes are placed relative to main, so it has to exist before viewer_open is called. Its
    // inner origin and scale feed the expected numbers below: x is 200 + round(10.5 * 1.5) = 216.
    void SetUp() override {
        FakeWindows::Window main;
        main.visible = true;
        main.focused = true;
        main.inner = {200, 100};
        main.scale = 1.5;
        t_.windows().add("main", main);
    }
    // The area is valid and fixed, so when a test passes another address, the address alone
    // decides the result.
    Result<json> open(const std::string& url = "https://docs.example.org/a") {
        return t_.invoke("viewer_open",
                         {{"url", url}, {"area", {{"x", 10.5}, {"y", 20}, {"width", 100}, {"height", 1}}}});
    }
    // Gives "window payload" for each closing event, with "*" when the event names no window.
    // "main 1" therefore checks both who was told and which pane closed.
    std::vector<std::string> closed_events() {
        std::vector<std::string> out;
        for (const auto& e : t_.events().named("visualizador:fechou"))
            out.push_back(e.window.value_or("*") + " " + e.payload);
        return out;
    }
    // GoogleTest builds the fixture anew for each test, so no pane or event carries over and the
    // tests can count on the first pane being number 1.
    test::TestApp t_;
};

TEST_F(ViewerPanes, refuses_addresses_and_areas_it_does_not_open) {
    for (const char* url : {"http://docs.example.org/", "blob:https://x/1", "file:///tmp/x", "https://", "nada"}) {
        auto r = open(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().code, "parametro_invalido") << url;
    }
    // The address is good this time, so the refusal comes from the width of 0.5.
    auto bad = t_.invoke("viewer_open", {{"url", "https://x.org/"}, {"area", {0, 0, 0.5, 10}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "parametro_invalido");
    EXPECT_TRUE(open("HTTPS://docs.example.org/"));
}

TEST_F(ViewerPanes, opens_over_the_area_and_the_next_one_closes_it) {
    auto first = open();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    auto w = t_.windows().get("visualizador-1");
    ASSERT_TRUE(w);
    // y is 100 + round(20 * 1.5) = 130.
    EXPECT_EQ(w->position, (platform::Point{216, 130}));
    EXPECT_EQ(w->size, (platform::PhysicalSize{150, 2}));
    EXPECT_EQ(w->description.owner, std::optional<std::string>("main"));
    EXPECT_FALSE(w->visible);  // shown when its page has loaded
    // Calling the callback by hand plays the part of the page load.
    w->description.on_page_loaded();
    EXPECT_TRUE(t_.windows().get("visualizador-1")->visible);

    // The first pane is still open at this point, so this call has to close it and report that
    // before the checks below.
    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
    EXPECT_FALSE(t_.windows().exists("visualizador-1"));
    EXPECT_EQ(closed_events(), (std::vector<std::string>{"main 1"}));
    // The first window's destruction left the new record in place: moving moves the second.
    ASSERT_TRUE(t_.invoke("viewer_move", {{"area", {0, 0, 10, 10}}}));
    // An area at 0,0 lands on main's inner origin, and 10 * 1.5 gives sides of 15.
    EXPECT_EQ(t_.windows().get("visualizador-2")->position, (platform::Point{200, 100}));
    EXPECT_EQ(t_.windows().get("visualizador-2")->size, (platform::PhysicalSize{15, 15}));
}

TEST_F(ViewerPanes, the_sentinel_closes_the_pane_and_other_links_open_outside) {
    ASSERT_TRUE(open());
    EXPECT_EQ(t_.windows().navigate("visualizador-1", "https://docs.example.org/next"), platform::Navigation::allow);
    EXPECT_EQ(t_.windows().navigate("visualizador-1", "https://example.com/x"), platform::Navigation::refuse);
    // The sentinel is a signal and not a page: the navigation is refused and the pane goes away.
    EXPECT_EQ(t_.windows().navigate("visualizador-1", "https://zub-fechar.invalid/fechar"),
              platform::Navigation::refuse);
    EXPECT_FALSE(t_.windows().exists("visualizador-1"));
    EXPECT_EQ(closed_events(), (std::vector<std::string>{"main 1"}));
    // The launcher may get the address after navigate has returned, so this waits up to 100 * 5 ms
    // and stops at the first entry. If none comes, the comparison below fails.
    for (int i = 0; i < 100 && t_.launcher().opened().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A single entry also shows that neither the allowed link nor the sentinel was sent outside.
    EXPECT_EQ(t_.launcher().opened(), (std::vector<std::string>{"https://example.com/x"}));
}

// Without a pane both commands succeed and answer null.
TEST_F(ViewerPanes, move_and_close_without_a_pane_change_nothing) {
    EXPECT_EQ(*t_.invoke("viewer_move", {{"area", {0, 0, 10, 10}}}), nullptr);
    // The area is checked even when there is no pane to move, so a width of 0 is still an error.
    auto bad = t_.invoke("viewer_move", {{"area", {0, 0, 0, 10}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "parametro_invalido");
    EXPECT_EQ(*t_.invoke("viewer_close", {{"id", 42u}}), nullptr);
    EXPECT_EQ(*t_.invoke("viewer_close"), nullptr);
    EXPECT_TRUE(closed_events().empty());
}

TEST_F(ViewerPanes, without_main_or_with_a_failed_placement_the_answer_is_interno) {
    t_.windows().fail_on("set_position");
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "interno");
    // A pane that could not be placed must not stay behind as a window.
    EXPECT_FALSE(t_.windows().exists("visualizador-1"));
    // With main gone there is no origin or scale to place a pane by.
    ASSERT_TRUE(t_.windows().close("main"));
    auto none = open();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "interno");
}

TEST_F(ViewerPanes, a_poisoned_record_is_left_alone_and_the_event_still_follows) {
    ASSERT_TRUE(open());
    auto state = t_.app().state<Visualizador>();
    // The guard is a temporary that ends with this statement. Kept in a variable, it would still
    // hold the lock while viewer_close runs.
    state->aberto.lock().poison();
    ASSERT_TRUE(t_.invoke("viewer_close", {{"id", 1u}}));
    EXPECT_EQ(closed_events(), (std::vector<std::string>{"main 1"}));
}

}  // namespace
}  // namespace zub::visualizador
