#include "workspace/records.hpp"

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"
#include "lib/unicode.hpp"

namespace zub::workspace {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
template <class T>
using Read = std::expected<T, std::string>;

// Reads `key` as T into `out`; answers false (with `error`) when it cannot.
template <class T>
bool take(const json& object, std::string_view key, T& out, std::string& error) {
    auto value = zub::json::field<T>(object, key);
    if (!value) {
        error = value.error();
        return false;
    }
    out = std::move(*value);
    return true;
}

// A flag that may be absent (then `absent`); null or another type is refused.
bool take_flag(const json& object, std::string_view key, bool absent, bool& out, std::string& error) {
    auto it = object.find(key);
    if (it == object.end()) {
        out = absent;
        return true;
    }
    return take(object, key, out, error);
}

bool expect_object(const json& v, std::string& error) {
    if (v.is_object()) return true;
    error = zub::json::invalid_type(v, "a map");
    return false;
}

// A list that may be absent (then empty); null or another type is refused.
template <class Reader, class T>
bool take_list(const json& object, std::string_view key, std::vector<T>& out, std::string& error) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_array()) {
        error = zub::json::invalid_type(*it, "a sequence");
        return false;
    }
    for (const auto& element : *it) {
        auto one = Reader::read(element);
        if (!one) {
            error = one.error();
            return false;
        }
        out.push_back(std::move(*one));
    }
    return true;
}

struct ClientReader {
    static Read<Client> read(const json& v) {
        std::string error;
        Client c;
        if (expect_object(v, error) && take(v, "id", c.id, error) && take(v, "name", c.name, error) &&
            take(v, "logo", c.logo, error) && take(v, "context", c.context, error) && take(v, "city", c.city, error) &&
            take(v, "state", c.state, error) && take(v, "active", c.active, error))
            return c;
        return std::unexpected(error);
    }
};

struct MemberReader {
    static Read<RawMember> read(const json& v) {
        std::string error;
        RawMember m;
        if (expect_object(v, error) && take(v, "userId", m.userId, error) && take(v, "name", m.name, error) &&
            take(v, "email", m.email, error) && take(v, "image", m.image, error) && take(v, "role", m.role, error) &&
            take_flag(v, "active", true, m.active, error))
            return m;
        return std::unexpected(error);
    }
};

struct ContactReader {
    static Read<RawContact> read(const json& v) {
        std::string error;
        RawContact c;
        if (expect_object(v, error) && take(v, "contactId", c.contactId, error) && take(v, "name", c.name, error) &&
            take(v, "email", c.email, error) && take(v, "jobTitle", c.jobTitle, error) &&
            take(v, "role", c.role, error) && take_flag(v, "active", true, c.active, error))
            return c;
        return std::unexpected(error);
    }
};

// A person in the JSON form of the interface (only read to be checked, then dropped).
struct PersonReader {
    static Read<Person> read(const json& v) {
        std::string error;
        Person p;
        std::string side;
        if (!(expect_object(v, error) && take(v, "id", p.id, error) && take(v, "side", side, error) &&
              take(v, "name", p.name, error) && take(v, "email", p.email, error) && take(v, "image", p.image, error) &&
              take(v, "jobTitle", p.jobTitle, error) && take(v, "role", p.role, error) &&
              take(v, "active", p.active, error)))
            return std::unexpected(error);
        if (side != "internal" && side != "client")
            return std::unexpected("unknown variant `" + side + "`, expected `internal` or `client`");
        p.side = side == "internal" ? PersonSide::internal : PersonSide::client;
        return p;
    }
};

struct ProjectReader {
    static Read<RawProject> read(const json& v) {
        std::string error;
        RawProject raw;
        Project& p = raw.project;
        std::vector<Person> people;
        if (expect_object(v, error) && take(v, "id", p.id, error) && take(v, "clientId", p.clientId, error) &&
            take(v, "title", p.title, error) && take(v, "context", p.context, error) &&
            take(v, "startDate", p.startDate, error) && take(v, "endDate", p.endDate, error) &&
            take(v, "done", p.done, error) && take(v, "role", p.role, error) &&
            take_list<MemberReader>(v, "members", raw.members, error) &&
            take_list<ContactReader>(v, "contacts", raw.contacts, error) &&
            take_list<PersonReader>(v, "people", people, error))
            return raw;
        return std::unexpected(error);
    }
};

}  // namespace

std::expected<Payload, std::string> read_payload(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) return std::unexpected(parsed.error().message);
    const json& v = *parsed;
    std::string error;
    Payload payload;
    if (expect_object(v, error) && take_flag(v, "configured", false, payload.configured, error) &&
        take_list<ClientReader>(v, "clients", payload.clients, error) &&
        take_list<ProjectReader>(v, "projects", payload.projects, error))
        return payload;
    return std::unexpected(error);
}

Person person_from_member(RawMember member) {
    Person p;
    p.id = std::move(member.userId);
    p.side = PersonSide::internal;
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
    p.people.clear();
    p.people.reserve(raw.members.size() + raw.contacts.size());
    for (auto& m : raw.members) p.people.push_back(person_from_member(std::move(m)));
    for (auto& c : raw.contacts) p.people.push_back(person_from_contact(std::move(c)));
    return p;
}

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

std::string workspace_error_code(const WorkspaceError& e) {
    switch (e.kind) {
        case WorkspaceError::Kind::storage: return std::string(storage_error_code(e.storage));
        case WorkspaceError::Kind::unauthorized: return "unauthorized";
        case WorkspaceError::Kind::fetch: return "fetch";
        case WorkspaceError::Kind::outdated: return "outdated";
    }
    return "fetch";
}

std::string workspace_error_text(const WorkspaceError& e) {
    switch (e.kind) {
        case WorkspaceError::Kind::storage: return std::string(storage_error_text(e.storage));
        case WorkspaceError::Kind::unauthorized: return "sessão expirada — entre de novo";
        case WorkspaceError::Kind::fetch: return "não deu para buscar seus projetos";
        case WorkspaceError::Kind::outdated: return "o servidor ainda não tem a rota de projetos";
    }
    return "não deu para buscar seus projetos";
}

}  // namespace zub::workspace
