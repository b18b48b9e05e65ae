// Attendance of a meeting against the fake backend: the people with their present and guest
// marks, the guests' directory photos, and the call of the present people into the live room.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeRequest;
using test::Reply;

constexpr const char* kCard = "/api/v1/directory/profile";

class Attendance : public ::testing::Test {
protected:
    // server is declared before t because t's options are read from it while the fixture is being
    // built.
    Attendance() : t(options(server)) {}

    // Static because it runs before the fixture is complete. The mail domain set here decides
    // which guests have a photo looked up and who is called into a room.
    static test::TestAppOptions options(test::FakeBackend& fake) {
        auto o = test::backend_options(fake);
        o.settings.mail_domain = "orvane.com.br";
        return o;
    }
    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    Store& store() { return *t.app().state<Store>(); }

    static Person person(std::string id, std::string name, std::optional<std::string> email, bool active = true) {
        Person p;
        p.id = std::move(id);
        p.name = std::move(name);
        p.email = std::move(email);
        p.side = PersonSide::internal;
        p.jobTitle = "Dev";
        p.active = active;
        return p;
    }
    // Meeting "m" of project p1 (Bia active, Edu inactive), with Bia among its attendees and four
    // guests: Caio (in the domain), Duda (outside it), Fábio (no e-mail) and a copy of Bia.
    void meeting_with_people(std::optional<std::string> room = std::nullopt) {
        Project p;
        p.id = "p1";
        p.clientId = "c1";
        p.title = "Projeto";
        // Bia's address is written in three ways, with capitals here, with a trailing space among
        // the attendees and as "BIA@" on the guest. Matching them takes a comparison that ignores
        // case and outer spaces.
        p.people = {person("u1", "Bia", "Bia@Orvane.com.br"), person("u2", "Edu", "edu@orvane.com.br", false)};
        ASSERT_TRUE(
            replace_workspace_mirror(store(), {Client{"c1", "Cliente", {}, {}, {}, {}, true}}, {p}).has_value());
        Meeting m;
        m.id = "m";
        m.projectId = "p1";
        m.attendees = {Attendee{"Bia", "bia@orvane.com.br "}, Attendee{"Sem email", std::nullopt}};
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), "m", *room).has_value());
        }
        ASSERT_TRUE(upsert_guest(store(), "m", "g1", "Caio", std::string("caio@orvane.com.br"), PersonSide::internal)
                        .has_value());
        ASSERT_TRUE(
            upsert_guest(store(), "m", "g2", "Duda", std::string("duda@fora.com"), PersonSide::client).has_value());
        ASSERT_TRUE(upsert_guest(store(), "m", "g3", "Fábio", std::nullopt, PersonSide::client).has_value());
        ASSERT_TRUE(
            upsert_guest(store(), "m", "g4", "Bia (convidada)", std::string("BIA@orvane.com.br"), PersonSide::client)
                .has_value());
    }
    // The picture's address contains the e-mail asked for, so a test can tell whose card an image
    // came from.
    void serve_photos() {
        server.route("GET", kCard, [](const FakeRequest& r) {
            auto email = r.param("email").value_or("");
            return Reply::json(json{{"id", "x"}, {"name", "X"}, {"email", email}, {"image", "https://img/" + email}});
        });
    }
    json ok(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json("<failed>");
    }
    // Gives the ids in the order of the list. With a flag, such as "present" or "guest", it keeps
    // the entries where that field is true; a missing field or one that isn't a boolean is an
    // error.
    static std::vector<std::string> ids(const json& entries, std::string_view flag = {}) {
        std::vector<std::string> out;
        for (const auto& e : entries) {
            if (flag.empty() || e[std::string(flag)].get<bool>()) out.push_back(e["id"]);
        }
        return out;
    }

    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(Attendance, lists_project_people_then_guests_with_marks_and_photos) {
    sign_in();
    meeting_with_people();
    serve_photos();

    // The ordered call keeps the fields in the sequence the command wrote them, which the
    // comparison of the exact text below needs. The parsed copy is for lookups by name, where the
    // order is of no use.
    auto answer = t.invoke_ordered("meeting_attendance", {{"meetingId", "m"}});
    ASSERT_TRUE(answer.has_value());
    // Bia's guest copy was merged into Bia; the inactive Edu is left out.
    auto entries = json::parse(answer->dump());
    EXPECT_EQ(ids(entries), (std::vector<std::string>{"u1", "g1", "g2", "g3"}));
    EXPECT_EQ(ids(entries, "guest"), (std::vector<std::string>{"g1", "g2", "g3"}));
    // Never recorded: every guest is present, Bia because she is among the attendees.
    EXPECT_EQ(ids(entries, "present"), (std::vector<std::string>{"u1", "g1", "g2", "g3"}));
    // Fields without a value are written as null, not left out: a guest has neither job title nor
    // role.
    EXPECT_EQ(
        (*answer)[1].dump(),
        R"({"id":"g1","side":"internal","name":"Caio","email":"caio@orvane.com.br","image":"https://img/caio@orvane.com.br",)"
        R"("jobTitle":null,"role":null,"active":true,"present":true,"guest":true})");
    EXPECT_EQ(entries[2]["image"], nullptr);  // outside the domain: no photo
    EXPECT_EQ(entries[0]["jobTitle"], "Dev");
    // Only the guest of the domain with an e-mail and no image was looked up.
    auto cards = server.requests_to(kCard);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].param("email"), "caio@orvane.com.br");

    // The photo is stored: later calls show it without asking again, also in a new process.
    test::TestApp other(options(server));
    // Read from the guest's row, so the photo was written back to the store and not just added to
    // the answer.
    EXPECT_EQ(list_guests(store(), "m").value().at(0).image, "https://img/caio@orvane.com.br");
    EXPECT_EQ(ok("meeting_attendance", {{"meetingId", "m"}})[1]["image"], "https://img/caio@orvane.com.br");
    // The count hasn't moved since the first call, because a guest that already has an image isn't
    // looked up.
    EXPECT_EQ(server.requests_to(kCard).size(), 1u);
}

TEST_F(Attendance, an_unknown_meeting_has_nobody_and_a_photo_lookup_failure_changes_nothing) {
    // Reading an unknown meeting gives an empty list, while recording attendance for one answers
    // "not_found".
    EXPECT_EQ(ok("meeting_attendance", {{"meetingId", "ghost"}}), json::array());
    meeting_with_people();
    // Not signed in: no photo, the list is still answered.
    auto entries = ok("meeting_attendance", {{"meetingId", "m"}});
    EXPECT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1]["image"], nullptr);
    // A failed lookup leaves the row without an image, so nothing marks the guest as already
    // tried.
    EXPECT_EQ(list_guests(store(), "m").value().at(0).image, std::nullopt);
}

TEST_F(Attendance, before_attendance_is_recorded_the_attendees_addresses_decide_for_project_people) {
    meeting_with_people();
    auto add = [&](std::string id, std::vector<Attendee> attendees) {
        Meeting m;
        m.id = std::move(id);
        m.projectId = "p1";
        m.attendees = std::move(attendees);
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
    };
    // No attendee has a usable address, as one has none and the other just blanks. There is
    // nothing to compare with, so the active project people count as present.
    add("no-addresses", {Attendee{"Alguém", std::nullopt}, Attendee{"Outro", std::string("  ")}});
    // One real address is enough to make the comparison count, and it matches nobody in the
    // project, so Bia is absent.
    add("others", {Attendee{"Zeca", std::string("zeca@orvane.com.br")}});
    EXPECT_EQ(ids(ok("meeting_attendance", {{"meetingId", "no-addresses"}}), "present"),
              std::vector<std::string>{"u1"});
    EXPECT_EQ(ids(ok("meeting_attendance", {{"meetingId", "others"}}), "present"), std::vector<std::string>{});
}

TEST_F(Attendance, recorded_attendance_decides_who_is_present) {
    meeting_with_people();
    // An empty recorded list differs from none recorded: nobody is present, not even the guests,
    // who count as present until a list is saved.
    EXPECT_TRUE(ok("set_meeting_attendance", {{"meetingId", "m"}, {"ids", json::array()}}).is_null());
    EXPECT_EQ(ids(ok("meeting_attendance", {{"meetingId", "m"}}), "present"), std::vector<std::string>{});
    EXPECT_TRUE(ok("set_meeting_attendance", {{"meetingId", "m"}, {"ids", {"g2", "u1"}}}).is_null());
    // The row keeps the ids in the order given, g2 before u1, while the answer below follows the
    // list's own order, project people first.
    EXPECT_EQ(meeting_by_id(store(), "m").value()->presentPeople, (std::vector<std::string>{"g2", "u1"}));
    EXPECT_EQ(ids(ok("meeting_attendance", {{"meetingId", "m"}}), "present"), (std::vector<std::string>{"u1", "g2"}));

    auto unknown = t.invoke("set_meeting_attendance", {{"meetingId", "ghost"}, {"ids", {"a"}}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, "not_found");
    // A string in place of the list. The test compares just the start of the code, since the text
    // after it describes the mismatch.
    auto wrong = t.invoke("set_meeting_attendance", {{"meetingId", "m"}, {"ids", "u1"}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().code.starts_with("invalid args `ids`")) << wrong.error().code;
}

TEST_F(Attendance, the_present_people_of_the_domain_are_called_into_the_live_room) {
    sign_in();
    meeting_with_people("sala 1/a");
    // The room's space and slash are encoded, so "sala 1/a" stays one segment of the path.
    const std::string route = "/api/v1/live/meetings/sala%201%2Fa/participants";
    server.reply("POST", route, Reply::json(json::object()));
    log::Capture capture;
    // All four are recorded as present, but just two qualify for the call, which is why the log
    // line checked below counts 2.
    EXPECT_TRUE(ok("set_meeting_attendance", {{"meetingId", "m"}, {"ids", {"u1", "g1", "g2", "g3"}}}).is_null());
    auto calls = server.requests_to(route, "POST");
    ASSERT_EQ(calls.size(), 1u);
    // Duda is outside the domain and Fábio has no e-mail; the addresses go as stored.
    EXPECT_EQ(calls[0].json(), json::parse(R"({"people":[{"email":"Bia@Orvane.com.br","name":"Bia"},
                                                          {"email":"caio@orvane.com.br","name":"Caio"}]})"));
    EXPECT_TRUE(calls[0].header("authorization").value_or("").starts_with("Bearer "));
    bool counted = false;
    for (const auto& r : capture.records()) {
        if (r.message != "chamou gente para a sala") continue;
        for (const auto& [name, value] : r.fields) counted |= name == "quantos" && value == "2";
    }
    EXPECT_TRUE(counted);

    // Nobody of the domain present: nothing is sent.
    EXPECT_TRUE(ok("set_meeting_attendance", {{"meetingId", "m"}, {"ids", {"g2", "g3"}}}).is_null());
    EXPECT_EQ(server.requests_to(route).size(), 1u);

    // A refusal or no answer is only logged.
    server.reply("POST", route, Reply::json(json{{"error", "x"}}, 500));
    // The command still answers null: recording who is present doesn't depend on the call getting
    // through. Caio is in the domain, so a call is attempted.
    EXPECT_TRUE(ok("set_meeting_attendance", {{"meetingId", "m"}, {"ids", {"g1"}}}).is_null());
    EXPECT_TRUE(capture.has("a sala recusou o chamado"));
    Reply dropped;
    // The connection ends without an answer, which is logged with another message than the
    // refusal's, so the two can be told apart.
    dropped.fault = Reply::Fault::drop_before_answer;
    server.reply("POST", route, dropped);
    EXPECT_TRUE(ok("set_meeting_attendance", {{"meetingId", "m"}, {"ids", {"g1"}}}).is_null());
    EXPECT_TRUE(capture.has("o chamado não chegou à sala"));
}

TEST_F(Attendance, without_a_room_or_a_session_nobody_is_called) {
    meeting_with_people();
    EXPECT_TRUE(ok("set_meeting_attendance", {{"meetingId", "m"}, {"ids", {"u1", "g1"}}}).is_null());
    EXPECT_TRUE(server.requests().empty());

    // The people marked are the same and there is still no sign-in; what changes is that the
    // meeting now has a room. The missing session is then what stops the call, and the log says
    // so.
    ASSERT_TRUE(set_live_meeting_id(store(), "m", "r1").has_value());
    log::Capture capture;
    EXPECT_TRUE(ok("set_meeting_attendance", {{"meetingId", "m"}, {"ids", {"u1", "g1"}}}).is_null());
    EXPECT_TRUE(server.requests_to("/api/v1/live/meetings/r1/participants").empty());
    EXPECT_TRUE(capture.has("sem sessão para chamar alguém para a sala"));
}

}  // namespace
}  // namespace zub
