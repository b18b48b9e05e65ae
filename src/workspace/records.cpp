/*
 * Reads the body of a workspace answer into typed records, folds them into projects with their
 * people, and writes those as JSON. read_payload parses the text strictly and runs one reader per
 * kind of record; a reader takes its keys through a RecordReader, which reports failure when it is
 * finished. project_from_raw is the step between reading and storing: it joins members and
 * contacts into one people list. The JSON writers fix their key order by the order of their
 * assignments. No state is kept between calls.
 */
#include "workspace/records.hpp"

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"
#include "lib/unicode.hpp"

namespace zub::workspace {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
// What a reader gives back: the filled record, or the text saying why it could not be read.
template <class T>
using Read = std::expected<T, std::string>;

// A bad key does not return at once: r remembers the failure and finish gives the error in place
// of the record. Until finish has answered, the fields of c cannot be relied on.
Read<Client> read_client(const json& v) {
    auto r = zub::json::RecordReader::map(v);
    Client c;
    c.id = r.required<std::string>("id");
    c.name = r.required<std::string>("name");
    c.logo = r.optional<std::string>("logo");
    c.context = r.optional<std::string>("context");
    c.city = r.optional<std::string>("city");
    c.state = r.optional<std::string>("state");
    c.active = r.required<bool>("active");
    return r.finish(std::move(c));
}

Read<RawMember> read_member(const json& v) {
    auto r = zub::json::RecordReader::map(v);
    RawMember m;
    m.userId = r.required<std::string>("userId");
    m.name = r.optional<std::string>("name");
    m.email = r.optional<std::string>("email");
    m.image = r.optional<std::string>("image");
    m.role = r.optional<std::string>("role");
    // A member sent without "active" counts as active, the same default RawMember has. A client
    // differs: its "active" is required.
    m.active = r.flag("active", true);
    return r.finish(std::move(m));
}

Read<RawContact> read_contact(const json& v) {
    auto r = zub::json::RecordReader::map(v);
    RawContact c;
    c.contactId = r.required<std::string>("contactId");
    c.name = r.required<std::string>("name");
    c.email = r.optional<std::string>("email");
    c.jobTitle = r.optional<std::string>("jobTitle");
    c.role = r.optional<std::string>("role");
    c.active = r.flag("active", true);
    return r.finish(std::move(c));
}

// A person in the JSON form of the interface (only read to be checked, then dropped).
Read<Person> read_person(const json& v) {
    auto r = zub::json::RecordReader::map(v);
    Person p;
    p.id = r.required<std::string>("id");
    auto side = r.required<std::string>("side");
    p.name = r.required<std::string>("name");
    p.email = r.optional<std::string>("email");
    p.image = r.optional<std::string>("image");
    p.jobTitle = r.optional<std::string>("jobTitle");
    p.role = r.optional<std::string>("role");
    p.active = r.required<bool>("active");
    // The keys must have read well before side is examined, so that a missing or mistyped key is
    // reported as such and not as an unknown variant.
    if (!r.ok()) return r.finish(std::move(p));
    if (side != "internal" && side != "client")
        return std::unexpected("unknown variant `" + side + "`, expected `internal` or `client`");
    // Only two values get past the check above, so whatever is not "internal" is "client" here.
    p.side = side == "internal" ? PersonSide::internal : PersonSide::client;
    return p;
}

Read<RawProject> read_project(const json& v) {
    auto r = zub::json::RecordReader::map(v);
    RawProject raw;
    // p refers into raw, so filling it fills the record that finish moves out at the end.
    Project& p = raw.project;
    p.id = r.required<std::string>("id");
    p.clientId = r.required<std::string>("clientId");
    p.title = r.required<std::string>("title");
    p.context = r.optional<std::string>("context");
    p.startDate = r.optional<std::string>("startDate");
    p.endDate = r.optional<std::string>("endDate");
    p.done = r.required<bool>("done");
    p.role = r.optional<std::string>("role");
    // A project without "members" or "contacts" gets an empty list for it. An entry that is there
    // but unreadable fails the project.
    raw.members = r.present_or<std::vector<RawMember>>("members", {}, zub::json::list_of(read_member));
    raw.contacts = r.present_or<std::vector<RawContact>>("contacts", {}, zub::json::list_of(read_contact));
    // One person whose side is, say, "guest" fails the project and with it the whole answer, even
    // though the result of this call goes nowhere.
    r.present_or<std::vector<Person>>("people", {}, zub::json::list_of(read_person));
    return r.finish(std::move(raw));
}

}  // namespace

// Failure can come from two stages: the strict parse, whose message is passed on, and then the
// record readers. A bad client or project is not left out of its list; it rejects the answer.
std::expected<Payload, std::string> read_payload(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) return std::unexpected(parsed.error().message);
    auto r = zub::json::RecordReader::map(*parsed);
    Payload payload;
    // The three keys have defaults, so the body {} is accepted: configured is false and both lists
    // are empty.
    payload.configured = r.flag("configured", false);
    payload.clients = r.present_or<std::vector<Client>>("clients", {}, zub::json::list_of(read_client));
    payload.projects = r.present_or<std::vector<RawProject>>("projects", {}, zub::json::list_of(read_project));
    return r.finish(std::move(payload));
}

// jobTitle stays unset, because RawMember has no such field.
Person person_from_member(RawMember member) {
    Person p;
    p.id = std::move(member.userId);
    p.side = PersonSide::internal;
    // A name of blanks counts as missing and the email takes its place. The email is copied here,
    // not moved, since p.email still needs it below. With neither, the name stays empty.
    if (member.name && !is_blank(*member.name)) {
        p.name = std::move(*member.name);
    } else if (member.email) {
        p.name = *member.email;
    }
    p.email = std::move(member.email);
    p.image = std::move(member.image);
    p.role = std::move(member.role);
    p.active = member.active;
    return p;
}

// No fallback for the name is needed, as read_contact requires the key. A contact carries no
// image, so that field stays unset.
Person person_from_contact(RawContact contact) {
    Person p;
    p.id = std::move(contact.contactId);
    p.side = PersonSide::client;
    p.name = std::move(contact.name);
    p.email = std::move(contact.email);
    p.jobTitle = std::move(contact.jobTitle);
    p.role = std::move(contact.role);
    p.active = contact.active;
    return p;
}

Project project_from_raw(RawProject raw) {
    Project p = std::move(raw.project);
    // Guarantees that the result holds members and contacts alone, even if the caller's project
    // already had people.
    p.people.clear();
    p.people.reserve(raw.members.size() + raw.contacts.size());
    // Two members and one contact end up at places 0, 1 and 2. Nothing is merged: an id found in
    // both lists gives two people, told apart by side.
    for (auto& m : raw.members) p.people.push_back(person_from_member(std::move(m)));
    for (auto& c : raw.contacts) p.people.push_back(person_from_contact(std::move(c)));
    return p;
}

// ordered_json keeps keys in the order they are first assigned, so moving a line changes the
// output. An absent optional is written as null and its key stays.
ordered_json client_to_json(const Client& c) {
    ordered_json o = ordered_json::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["logo"] = records::value_or_null(c.logo);
    o["context"] = records::value_or_null(c.context);
    o["city"] = records::value_or_null(c.city);
    o["state"] = records::value_or_null(c.state);
    o["active"] = c.active;
    return o;
}

// Works on the caller's object. Keys already in it keep their place ahead of these, and one with
// the same name is overwritten where it stands.
void write_person_into(ordered_json& o, const Person& p) {
    o["id"] = p.id;
    o["side"] = std::string(person_side_text(p.side));
    o["name"] = p.name;
    o["email"] = records::value_or_null(p.email);
    o["image"] = records::value_or_null(p.image);
    o["jobTitle"] = records::value_or_null(p.jobTitle);
    o["role"] = records::value_or_null(p.role);
    o["active"] = p.active;
}

ordered_json person_to_json(const Person& p) {
    ordered_json o = ordered_json::object();
    write_person_into(o, p);
    return o;
}

ordered_json project_to_json(const Project& p) {
    ordered_json o = ordered_json::object();
    o["id"] = p.id;
    o["clientId"] = p.clientId;
    o["title"] = p.title;
    o["context"] = records::value_or_null(p.context);
    o["startDate"] = records::value_or_null(p.startDate);
    o["endDate"] = records::value_or_null(p.endDate);
    o["done"] = p.done;
    o["role"] = records::value_or_null(p.role);
    // Starts as an explicit array so that a project without people gives [] and not null.
    ordered_json people = ordered_json::array();
    for (const auto& person : p.people) people.push_back(person_to_json(person));
    o["people"] = std::move(people);
    o["client"] = p.client ? client_to_json(*p.client) : ordered_json(nullptr);
    return o;
}

ordered_json workspace_sync_to_json(std::uint64_t clients, std::uint64_t projects, bool configured) {
    ordered_json o = ordered_json::object();
    o["clients"] = clients;
    o["projects"] = projects;
    o["configured"] = configured;
    return o;
}

std::string_view WorkspaceError::code() const {
    switch (kind) {
        case Kind::storage:
            return storage.code();
        case Kind::unauthorized:
            return "unauthorized";
        case Kind::fetch:
            return "fetch";
        case Kind::outdated:
            return "outdated";
    }
    // Reached only when kind holds a value outside the enum; such a value is answered as a failed
    // fetch, and log_text does likewise.
    return "fetch";
}

std::string WorkspaceError::log_text() const {
    switch (kind) {
        case Kind::storage:
            return std::string(storage.log_text());
        case Kind::unauthorized:
            return "sessão expirada — entre de novo";
        case Kind::fetch:
            return "não deu para buscar seus projetos";
        case Kind::outdated:
            return "o servidor ainda não tem a rota de projetos";
    }
    return "não deu para buscar seus projetos";
}

}  // namespace zub::workspace
