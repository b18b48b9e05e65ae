/*
 * Checks how an AI request is read from JSON, written back, measured and held to its limits, with
 * no server or app running. Reading is checked by a round trip: ler_pedido builds a Pedido and
 * corpo_do_pedido writes it again, so one expected string covers both. The limit tests change a
 * small readable request in memory and pass it to pedido_dentro_dos_limites, a separate step,
 * since a request can read well and still be refused there. The last test goes the other way and
 * turns the tool calls of an answer into the page's shape. The tests share no state and can run in
 * any order.
 */
#include "plugins/ia/pedido.hpp"

#include <gtest/gtest.h>

#include "plugins/ia/ia.hpp"

namespace zub::plugins::ia {
namespace {

using nlohmann::json;

// Reads `text` and answers the body it writes (compact), or the reading error.
std::string round_trip(const std::string& text) {
    // Text that is not JSON at all makes json::parse throw, so the "error: " answers come from
    // ler_pedido alone: well-formed JSON of the wrong shape.
    auto read = ler_pedido(json::parse(text));
    if (!read) return "error: " + read.error();
    // nlohmann::json keeps object keys sorted, so dump() gives one fixed text whatever the order
    // of the keys in the input.
    return corpo_do_pedido(*read).dump();
}

// Both input forms are covered: objects with named keys and arrays that give the same fields by
// position. The output is always the object form with the four lists and mensagem filled in, so
// {"agente":"a"} gains four empty lists and an empty text. Only agente has no default.
TEST(Pedido, requests_read_and_write_as_the_route_expects) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Positions follow the struct, not the alphabet: ["a","oi",[["r","t"]]] is agente, mensagem,
    // blocos. In a history array the tag comes first and is not counted in the length, so
    // ["resultado","1"] is reported as length 1 where 2 are needed. Unknown keys are dropped, and
    // so are keys of another variant, whose values are not even checked: chamadas holding a number
    // passes on a pessoa. Empty chamadas are left out of the output, while a null parametros is
    // kept and a missing one is an error.
    const Case cases[] = {
        {"agente alone", R"({"agente":"a"})",
         R"({"agente":"a","blocos":[],"contexto":[],"ferramentas":[],"historico":[],"mensagem":""})"},
        {"positional", R"(["a","oi",[["r","t"]]])",
         R"({"agente":"a","blocos":[{"rotulo":"r","texto":"t"}],"contexto":[],"ferramentas":[],"historico":[],"mensagem":"oi"})"},
        {"unknown keys dropped at every level", R"({"agente":"a","x":1,"blocos":[{"rotulo":"r","texto":"t","y":2}]})",
         R"({"agente":"a","blocos":[{"rotulo":"r","texto":"t"}],"contexto":[],"ferramentas":[],"historico":[],"mensagem":""})"},
        {"papel after texto; empty lists left out",
         R"({"agente":"a","historico":[{"texto":"p","papel":"pessoa"},{"papel":"agente","texto":"r","chamadas":[]}]})",
         R"({"agente":"a","blocos":[],"contexto":[],"ferramentas":[],"historico":[{"papel":"pessoa","texto":"p"},{"papel":"agente","texto":"r"}],"mensagem":""})"},
        {"calls and results",
         R"({"agente":"a","historico":[["agente","r",[{"nome":"f","id":"1","argumentos":"{}"}]],["resultado","1","ok"],["pessoa","x",["data:image/png;base64,AA=="]]]})",
         R"({"agente":"a","blocos":[],"contexto":[],"ferramentas":[],"historico":[{"chamadas":[{"argumentos":"{}","id":"1","nome":"f"}],"papel":"agente","texto":"r"},{"chamada":"1","papel":"resultado","texto":"ok"},{"imagens":["data:image/png;base64,AA=="],"papel":"pessoa","texto":"x"}],"mensagem":""})"},
        {"another variant's keys ignored",
         R"({"agente":"a","historico":[{"papel":"pessoa","texto":"p","chamadas":[1]}]})",
         R"({"agente":"a","blocos":[],"contexto":[],"ferramentas":[],"historico":[{"papel":"pessoa","texto":"p"}],"mensagem":""})"},
        {"parametros sorted at every depth, null kept",
         R"({"agente":"a","ferramentas":[{"nome":"f","descricao":"d","parametros":{"z":{"b":1,"a":2},"a":null}},["g","e",null]]})",
         R"({"agente":"a","blocos":[],"contexto":[],"ferramentas":[{"descricao":"d","nome":"f","parametros":{"a":null,"z":{"a":2,"b":1}}},{"descricao":"e","nome":"g","parametros":null}],"historico":[],"mensagem":""})"},
        {"mensagem null", R"({"agente":"a","mensagem":null})", "error: invalid type: null, expected a string"},
        {"no agente", R"({"mensagem":"x"})", "error: missing field `agente`"},
        {"number for text", R"({"agente":1})", "error: invalid type: integer `1`, expected a string"},
        {"a single Bloco for the list", R"({"agente":"a","blocos":{"rotulo":"r","texto":"t"}})",
         "error: invalid type: map, expected a sequence"},
        {"capitalised tag", R"({"agente":"a","historico":[{"papel":"Pessoa","texto":"x"}]})",
         "error: unknown variant `Pessoa`, expected one of `pessoa`, `agente`, `resultado`"},
        {"no papel", R"({"agente":"a","historico":[{"texto":"x"}]})", "error: missing field `papel`"},
        {"resultado without chamada", R"({"agente":"a","historico":[{"papel":"resultado","texto":"x"}]})",
         "error: missing field `chamada`"},
        {"resultado array too short", R"({"agente":"a","historico":[["resultado","1"]]})",
         "error: invalid length 1, expected tuple variant Mensagem::resultado with 2 to 2 elements"},
        {"pessoa array with one text", R"({"agente":"a","historico":[["pessoa","x"]]})",
         R"({"agente":"a","blocos":[],"contexto":[],"ferramentas":[],"historico":[{"papel":"pessoa","texto":"x"}],"mensagem":""})"},
        {"argumentos as an object", R"({"agente":"a","historico":[["agente","r",[["1","f",{}]]]]})",
         "error: invalid type: map, expected a string"},
        {"no parametros", R"({"agente":"a","ferramentas":[{"nome":"f","descricao":"d"}]})",
         "error: missing field `parametros`"},
        {"Pedido array too long", R"(["a","",[],[],[],[],1])",
         "error: invalid length 7, expected struct Pedido with 1 to 6 elements"},
        {"Bloco array of three", R"({"agente":"a","blocos":[["r","t","x"]]})",
         "error: invalid length 3, expected fewer elements in array"},
        {"not a record", R"("a")", "error: invalid type: string \"a\", expected struct Pedido"},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.name;
}

// The measure must equal the byte length of the compact JSON list of tools. The expected text is
// written out by hand so that it does not depend on the function under test.
TEST(Pedido, the_compact_tools_measure) {
    auto read = ler_pedido(json::parse(R"({"agente":"a","ferramentas":[["f","d",{"b":1,"a":"é"}],["g","",{}]]})"));
    ASSERT_TRUE(read);
    std::string compact =
        R"([{"nome":"f","descricao":"d","parametros":{"a":"é","b":1}},{"nome":"g","descricao":"","parametros":{}}])";
    // size() counts bytes, not characters, so the é weighs more than one here.
    EXPECT_EQ(medida_das_ferramentas(read->ferramentas), compact.size());
    // An empty list still measures as its two brackets.
    EXPECT_EQ(medida_das_ferramentas({}), 2u);
}

// The text must be one that ler_pedido accepts, because the result is dereferenced without a
// check. The limits are not applied here, which lets the cases build requests that break them.
Pedido pedido(std::string text) {
    return *ler_pedido(json::parse(text));
}

// Each refused case should break one rule only, so the builders start from a request with a
// message and keep the rest small. Otherwise a case could pass for the wrong reason.
TEST(PedidoLimits, every_limit_at_its_bound_and_one_past) {
    // The size is that of the whole data URL. The prefix takes 22 bytes, so image(22) is the
    // prefix alone and image(23) adds one A. A smaller size would wrap around in the unsigned
    // subtraction.
    auto image = [](std::size_t bytes) { return "data:image/png;base64," + std::string(bytes - 22, 'A'); };
    auto with_images = [&](std::vector<std::string> images) {
        Pedido p = pedido(R"({"agente":"a","mensagem":"oi"})");
        p.historico.push_back(Pessoa{"x", std::move(images)});
        return p;
    };
    auto with_tools = [&](std::size_t n, json parametros = json::object()) {
        Pedido p = pedido(R"({"agente":"a","mensagem":"oi"})");
        // The names f0, f1 and so on are all different, which keeps the rule against repeated
        // names out of the cases about the number of tools.
        for (std::size_t i = 0; i < n; ++i) p.ferramentas.push_back({"f" + std::to_string(i), "d", parametros});
        return p;
    };
    auto blocks = [&](std::size_t n, std::size_t chars, std::string rotulo = "r") {
        Pedido p = pedido(R"({"agente":"a","mensagem":"oi"})");
        // The text total is n times chars. Labels do not count towards it: four blocks of 100,000
        // plus four one-letter labels still pass at the 400,000 bound.
        for (std::size_t i = 0; i < n; ++i) p.blocos.push_back({rotulo, std::string(chars, 'x')});
        return p;
    };
    struct Case {
        const char* name;
        Pedido p;
        bool ok;
    };
    const Case cases[] = {
        {"agente alone", pedido(R"({"agente":"a"})"), false},
        {"blank message, no history", pedido(R"({"agente":"a","mensagem":" \n\u00a0"})"), false},
        {"blank message after a pessoa", pedido(R"({"agente":"a","mensagem":" ","historico":[["pessoa","x"]]})"), true},
        {"blank message after a resultado", pedido(R"({"agente":"a","historico":[["resultado","1","x"]]})"), true},
        {"blank message after an agente", pedido(R"({"agente":"a","historico":[["agente","x"]]})"), false},
        {"agente beginning with -", pedido(R"({"agente":"-a","mensagem":"x"})"), false},
        {"agente with capitals", pedido(R"({"agente":"Ab","mensagem":"x"})"), false},
        {"agente of 60", pedido(R"({"agente":")" + std::string(60, 'a') + R"(","mensagem":"x"})"), true},
        {"agente of 61", pedido(R"({"agente":")" + std::string(61, 'a') + R"(","mensagem":"x"})"), false},
        {"message of 200,000 chars", pedido(R"({"agente":"a","mensagem":")" + std::string(200'000, 'x') + "\"}"), true},
        {"message of 200,001 chars", pedido(R"({"agente":"a","mensagem":")" + std::string(200'001, 'x') + "\"}"),
         false},
        {"20 blocks", blocks(20, 1), true},
        {"21 blocks", blocks(21, 1), false},
        {"blank rotulo", blocks(1, 1, " "), false},
        {"rotulo of 301", blocks(1, 1, std::string(301, 'r')), false},
        {"400,000 block chars", blocks(4, 100'000), true},
        {"400,001 block chars",
         [&] {
             auto p = blocks(4, 100'000);
             // One character more in one block gives 100,001 + 3 x 100,000 = 400,001, with the
             // number of blocks unchanged.
             p.blocos[0].texto += "x";
             return p;
         }(),
         false},
        {"prefix alone image", with_images({"data:image/png;base64,"}), true},
        {"gif image", with_images({"data:image/gif;base64,AAAA"}), false},
        {"four images", with_images({image(22), image(22), image(22), image(22)}), true},
        {"five images", with_images({image(22), image(22), image(22), image(22), image(22)}), false},
        {"image of 2,000,001", with_images({image(2'000'001)}), false},
        {"6,000,000 image bytes",
         [&] {
             auto p = with_images({image(2'000'000), image(2'000'000)});
             // The third image sits in a second message, so the 6,000,000 bytes are summed over
             // the whole history and not for each message.
             p.historico.push_back(Pessoa{"y", {image(2'000'000)}});
             return p;
         }(),
         true},
        {"6,000,001 image bytes",
         [&] {
             auto p = with_images({image(2'000'000), image(2'000'000)});
             // No message has more than two images and none is over 2,000,000 bytes, so only the
             // total can refuse this one.
             p.historico.push_back(Pessoa{"y", {image(2'000'000), image(23)}});
             return p;
         }(),
         false},
        {"64 tools", with_tools(64), true},
        {"65 tools", with_tools(65), false},
        {"tool parametros array", with_tools(1, json::array()), false},
        {"tool parametros null", with_tools(1, json(nullptr)), false},
        {"two tools alike",
         [&] {
             auto p = with_tools(2);
             // Renames f1 to f0, so the two tools clash by name.
             p.ferramentas[1].nome = "f0";
             return p;
         }(),
         false},
        {"tool name with a space",
         [&] {
             auto p = with_tools(1);
             p.ferramentas[0].nome = "a b";
             return p;
         }(),
         false},
        {"401 history messages",
         [&] {
             auto p = pedido(R"({"agente":"a","mensagem":"x"})");
             p.historico.assign(401, Mensagem(Resultado{"1", "x"}));
             return p;
         }(),
         false},
        {"1,500,001 history chars",
         [&] {
             auto p = pedido(R"({"agente":"a","mensagem":"x"})");
             // Three results of 500,000 make exactly 1,500,000, and the short entries added below
             // carry the history past the bound while it stays far from 401 messages.
             p.historico.assign(3, Mensagem(Resultado{"1", std::string(500'000, 'x')}));
             p.historico.push_back(Agente{"y", {{"1", "f", ""}}});
             p.historico.push_back(Resultado{"1", "z"});
             return p;
         }(),
         false},
        {"a call without id",
         [&] {
             auto p = pedido(R"({"agente":"a","mensagem":"x"})");
             p.historico.push_back(Agente{"y", {{"", "f", ""}}});
             return p;
         }(),
         false},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
    // which one failed.
    for (const auto& c : cases) EXPECT_EQ(pedido_dentro_dos_limites(c.p), c.ok) << c.name;
}

TEST(PedidoLimits, tool_calls_are_gathered_with_empty_texts_for_what_is_missing) {
    // The calls hold one without arguments, one that is not an object and one whose id is a
    // number.
    json tools = {{"type", "client_tools"},
                  {"text", ""},
                  {"calls", {{{"id", "1"}, {"name", "f"}}, 7, {{"id", 2}, {"name", "g"}, {"arguments", "{}"}}}},
                  {"resolved", {{{"toolCallId", "0"}, {"content", "ok"}}}},
                  {"extra", true}};
    // A missing or wrongly typed field becomes an empty text, and the 7 becomes a call with three
    // empty texts instead of being skipped, so the number and order of calls are kept. type and
    // extra are dropped. The parentheses are needed because the macro would split the braces at
    // their commas.
    EXPECT_EQ(juntar_chamadas(tools), (json{{"texto", ""},
                                            {"chamadas",
                                             {{{"id", "1"}, {"nome", "f"}, {"argumentos", ""}},
                                              {{"id", ""}, {"nome", ""}, {"argumentos", ""}},
                                              {{"id", ""}, {"nome", "g"}, {"argumentos", "{}"}}}},
                                            {"resolvidas", {{{"chamada", "0"}, {"texto", "ok"}}}}}));
    // Calls that are not a list give an empty list, and absent keys give the same defaults.
    EXPECT_EQ(juntar_chamadas(json{{"calls", "x"}}),
              (json{{"texto", ""}, {"chamadas", json::array()}, {"resolvidas", json::array()}}));
}

}  // namespace
}  // namespace zub::plugins::ia
