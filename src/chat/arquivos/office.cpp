/*
 * Turns Word, spreadsheet and presentation packages into plain text with light marks such as "## "
 * headings and " | " between cells. Each reader opens a package object that inflates and parses a
 * part on first use and then answers from its cache. Sheets and slides are reached from the main
 * part through relationship ids resolved to part names. An absent part is a null document, and
 * each caller decides whether that is an error, a skip or an empty result. Other failures travel
 * up as a FileError, except running out of memory while parsing, which is thrown.
 */
#include "chat/arquivos/office.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <pugixml.hpp>

#include "chat/arquivos/limits.hpp"
#include "chat/arquivos/zip_package.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::chat::arquivos {
namespace {

// ---- XML: names without namespaces, walks without recursion ----------------------------------

std::string_view local_name(const char* qualified) {
    // "w:p" gives "p" and an unprefixed "p" stays as it is. The result is a view into the given
    // name, so it lasts only as long as that name.
    std::string_view name(qualified);
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view local_name(pugi::xml_node node) {
    return local_name(node.name());
}

bool is(pugi::xml_node node, std::string_view local) {
    return node.type() == pugi::node_element && local_name(node) == local;
}

// The next node after `node` in document order, staying inside `root`; `skip_children` steps
// over `node`'s subtree. No recursion, so a deeply nested hostile part cannot exhaust the stack.
pugi::xml_node next_in(pugi::xml_node root, pugi::xml_node node, bool skip_children = false) {
    if (!skip_children && node.first_child()) return node.first_child();
    // Climbs until some ancestor has a next sibling. Reaching `root` ends the walk before its own
    // siblings are looked at, which keeps the caller inside the subtree.
    while (node && node != root) {
        if (node.next_sibling()) return node.next_sibling();
        node = node.parent();
    }
    return {};
}

// Calls fn(element) for every element inside `root` (not `root` itself), in document order.
template <class Fn>
void each_element(pugi::xml_node root, Fn&& fn) {
    // The walk goes on into an element after `fn` has seen it, so matches nested in matches are
    // reported too. A caller that must step over a subtree uses `next_in` itself.
    for (auto n = next_in(root, root); n; n = next_in(root, n))
        if (n.type() == pugi::node_element) fn(n);
}

// The first element named `local` inside `root`, or none.
pugi::xml_node first_inside(pugi::xml_node root, std::string_view local) {
    for (auto n = next_in(root, root); n; n = next_in(root, n))
        if (is(n, local)) return n;
    return {};
}

// Looks at direct children only, unlike `first_inside`, so a property of some deeper element is
// not taken for one of this node.
pugi::xml_node first_child(pugi::xml_node node, std::string_view local) {
    for (auto c : node.children())
        if (is(c, local)) return c;
    return {};
}

// The text directly held by an element (its text and CDATA children).
std::string own_text(pugi::xml_node node) {
    std::string out;
    for (auto c : node.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

// An attribute written without a prefix.
std::optional<std::string_view> plain_attribute(pugi::xml_node node, std::string_view name) {
    for (auto a : node.attributes())
        if (std::string_view(a.name()) == name) return std::string_view(a.value());
    return std::nullopt;
}

// An attribute by its local name, whatever its prefix.
std::optional<std::string_view> any_attribute(pugi::xml_node node, std::string_view local) {
    for (auto a : node.attributes())
        if (local_name(a.name()) == local) return std::string_view(a.value());
    return std::nullopt;
}

// The relationship id of a slide or sheet reference: an "id" that carries a prefix (r:id).
std::optional<std::string_view> relationship_id(pugi::xml_node node) {
    for (auto a : node.attributes()) {
        std::string_view name(a.name());
        auto colon = name.find(':');
        // A declaration such as "xmlns:id" would otherwise look like an "id" with a prefix. A
        // plain "id" is passed over because a slide reference also carries one, which is its own
        // number and not a relationship.
        if (colon == std::string_view::npos || name.starts_with("xmlns")) continue;
        if (name.substr(colon + 1) == "id") return std::string_view(a.value());
    }
    return std::nullopt;
}

// Compared as an ending, so the part of the namespace name before it plays no role.
constexpr std::string_view kDrawingMlSuffix = "drawingml/2006/main";

// The namespace name bound to an element's prefix, looked up through its ancestors.
std::optional<std::string_view> namespace_of(pugi::xml_node node) {
    std::string_view name(node.name());
    auto colon = name.find(':');
    // For "a:p" the declaration to look for is "xmlns:a"; for an unprefixed element it is "xmlns".
    std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    // Starts at the element itself and goes outwards, so the nearest declaration wins, as XML
    // scoping requires.
    for (auto n = node; n; n = n.parent()) {
        if (n.type() != pugi::node_element) continue;
        if (auto a = n.attribute(attr.c_str())) return std::string_view(a.value());
    }
    return std::nullopt;
}

// Word's vocabulary has a "p" as well and a document may choose its prefixes freely, so only the
// namespace tells a drawing paragraph apart.
bool is_drawing_paragraph(pugi::xml_node node) {
    if (!is(node, "p")) return false;
    auto ns = namespace_of(node);
    return ns && ns->ends_with(kDrawingMlSuffix);
}

bool blank(std::string_view text) {
    return is_blank(text);
}

// ---- the package and its parsed parts --------------------------------------------------------

struct Part {
    std::string text;  // the buffer the document was parsed in place from
    // Names and values in this tree point into `text`, so the string must not be changed or moved
    // while the document is in use.
    pugi::xml_document doc;
};

// A package whose parts are each inflated and parsed once; using a part again charges its size
// to the package's budget, so a part named by thousands of sheets or slides stays bounded.
class Package {
public:
    explicit Package(ZipPackage zip) : zip_(std::move(zip)) {}

    // The parsed part, or none when absent.
    FileResult<const pugi::xml_document*> parse(const std::string& name) {
        // A stored null records that the part is absent and costs nothing. A parsed part is
        // charged its full size again before its document is handed out.
        if (auto it = parts_.find(name); it != parts_.end()) {
            if (!it->second) return nullptr;
            if (auto r = zip_.charge(it->second->text.size()); !r) return std::unexpected(r.error());
            return &it->second->doc;
        }
        // Two layers: the outer result is a failed read, while the inner one being empty means
        // that the package has no such part.
        auto text = zip_.read(name);
        if (!text) return std::unexpected(text.error());
        if (!*text) {
            parts_.emplace(name, nullptr);
            return nullptr;
        }
        // The part is put on the heap before parsing, so handing its pointer to the map leaves the
        // buffer in place. A short string keeps its bytes inside the string object, and moving
        // that object would leave the document pointing at the old place.
        auto part = std::make_unique<Part>();
        part->text = std::move(**text);
        // Document type declarations are parsed so that they can be refused; pugixml never loads
        // or expands an entity of its own. A text of only white space inside an element is kept
        // (a lone space in a run of text).
        const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
        auto result = part->doc.load_buffer_inplace(part->text.data(), part->text.size(), options, pugi::encoding_utf8);
        // Out of memory here is the helper's address-space limit, not a damaged part.
        if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
        // Failures are not cached, since every reader gives up at the first one.
        if (!result) return std::unexpected(FileError::quebrado);
        // The whole tree is searched before the part is stored, so no caller receives a document
        // that has a type declaration.
        for (auto n = next_in(part->doc, part->doc); n; n = next_in(part->doc, n))
            if (n.type() == pugi::node_doctype) return std::unexpected(FileError::quebrado);
        auto* doc = &part->doc;
        parts_.emplace(name, std::move(part));
        return doc;
    }

    // Maps each relationship id to its resolved part name and its type. `base` is the folder of
    // the part that owns the relationships, not the "_rels" folder. An absent part gives an empty
    // map, entries without an id or a target are skipped, and a repeated id keeps its last entry.
    FileResult<Relacoes> relations(const std::string& name, std::string_view base) {
        Relacoes map;
        auto doc = parse(name);
        if (!doc) return std::unexpected(doc.error());
        if (*doc == nullptr) return map;
        each_element(**doc, [&](pugi::xml_node n) {
            if (!is(n, "Relationship")) return;
            auto id = plain_attribute(n, "Id");
            auto target = plain_attribute(n, "Target");
            if (!id || !target) return;
            auto type = plain_attribute(n, "Type").value_or("");
            map.insert_or_assign(std::string(*id), std::pair{resolver_alvo(base, *target), std::string(type)});
        });
        return map;
    }

    const ZipPackage& zip() const { return zip_; }

private:
    ZipPackage zip_;
    // Entries are added but never removed or replaced, so the document pointers handed out stay
    // valid as long as the package lives.
    std::map<std::string, std::unique_ptr<Part>, std::less<>> parts_;
};

FileResult<Package> open_package(std::string_view bytes) {
    auto zip = ZipPackage::open(bytes);
    if (!zip) return std::unexpected(zip.error());
    return Package(std::move(*zip));
}

// ---- Word -------------------------------------------------------------------------------------

std::string texto_do_paragrafo(pugi::xml_node node) {
    std::string out;
    // Runs are found at any depth, so text inside a hyperlink is included. Deleted text in tracked
    // changes is stored under another element name, "delText", and does not appear.
    each_element(node, [&](pugi::xml_node n) {
        auto name = local_name(n);
        if (name == "t")
            out += own_text(n);
        else if (name == "tab")
            out += '\t';
        else if (name == "br" || name == "cr")
            out += '\n';
    });
    return out;
}

std::string paragraph_prefix(pugi::xml_node p) {
    auto props = first_child(p, "pPr");
    if (!props) return "";
    // The style is tested before the numbering, so a numbered heading becomes "## " and not "- ".
    if (auto style = first_child(props, "pStyle")) {
        if (auto val = any_attribute(style, "val")) {
            std::string lower(*val);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Only the beginning has to match: "Heading1", "Heading3" and "Ttulo1" all get the
            // same "## ", whatever their level.
            for (std::string_view h : {"heading", "ttulo", "titulo", "title"})
                if (lower.starts_with(h)) return "## ";
        }
    }
    if (first_child(props, "numPr")) return "- ";
    return "";
}

void write_table(pugi::xml_node table, std::string& out) {
    // Rows and cells are taken from direct children only, so the rows of a nested table are never
    // written as rows of this one. Cells "a" and "b" come out as "| a | b |".
    for (auto row : table.children()) {
        if (!is(row, "tr")) continue;
        std::vector<std::string> cells;
        for (auto cell : row.children()) {
            if (!is(cell, "tc")) continue;
            std::string text;
            // This walk does go into nested tables: their paragraphs end up in the outer cell,
            // joined by spaces.
            each_element(cell, [&](pugi::xml_node n) {
                if (!is(n, "p")) return;
                auto piece = texto_do_paragrafo(n);
                if (blank(piece)) return;
                if (!text.empty()) text += ' ';
                text += piece;
            });
            // Empty cells are added too, so the cells after them stay in their column.
            cells.push_back(std::move(text));
        }
        out += "| ";
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += " | ";
            out += cells[i];
        }
        out += " |\n";
    }
    out += '\n';
}

// The body walk; a content control's content is walked in place. An explicit stack, so nested
// content controls cannot exhaust the call stack.
void walk_body(pugi::xml_node body, std::string& out) {
    // Each entry is the next node to visit on one level, and a null node means that level is
    // finished.
    std::vector<pugi::xml_node> stack{body.first_child()};
    while (!stack.empty()) {
        auto node = stack.back();
        if (!node) {
            stack.pop_back();
            continue;
        }
        // The level is moved on before the node is handled, because the push below makes another
        // entry the top. After the control's content is done, the walk resumes here with the node
        // that follows it.
        stack.back() = node.next_sibling();
        if (is(node, "p")) {
            out += paragraph_prefix(node);
            out += texto_do_paragrafo(node);
            out += '\n';
        } else if (is(node, "tbl")) {
            write_table(node, out);
        } else if (is(node, "sdt")) {
            // A control with empty content pushes a null node, which the next round removes.
            // Elements of other kinds add nothing to the text.
            if (auto content = first_child(node, "sdtContent")) stack.push_back(content.first_child());
        }
    }
}

// ---- spreadsheets -----------------------------------------------------------------------------

// The column of a reference such as "B7" (A = 0), or none.
std::optional<std::size_t> column_of(std::string_view ref) {
    std::size_t letters = 0;
    std::size_t value = 0;
    while (letters < ref.size()) {
        char c = ref[letters];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        // Three letters are the most accepted, which bounds the index at 18,277 ("ZZZ"). The row
        // reader sizes its vector by this number, so without the bound a long reference could ask
        // for a huge row.
        if (++letters > 3) return std::nullopt;
        // Base 26 with digits from 1 to 26: "B" is 2, giving index 1, and "AA" is 1 * 26 + 1 = 27,
        // giving index 26.
        value = value * 26 + static_cast<std::size_t>(c - 'A' + 1);
    }
    if (letters == 0) return std::nullopt;
    return value - 1;
}

// An unsigned decimal number, a leading "+" allowed, nothing else.
template <class T>
std::optional<T> unsigned_number(std::string_view text) {
    // std::from_chars accepts no plus sign, so one is taken off first; a second one then fails the
    // digit test.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for `T` ends here: "4294967296" is none for 32 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string all_t_inside(pugi::xml_node node) {
    std::string out;
    each_element(node, [&](pugi::xml_node n) {
        if (is(n, "t")) out += own_text(n);
    });
    return out;
}

std::vector<std::string> shared_strings(const pugi::xml_document& doc) {
    std::vector<std::string> out;
    each_element(doc, [&](pugi::xml_node si) {
        if (!is(si, "si")) return;
        std::string text;
        for (auto n = next_in(si, si); n;) {
            // Phonetic guides repeat the text as a reading aid, so their whole subtree is stepped
            // over; otherwise the reading would be mixed into the string.
            if (is(n, "rPh")) {
                n = next_in(si, n, true);
                continue;
            }
            if (is(n, "t")) text += own_text(n);
            n = next_in(si, n);
        }
        // An empty entry is added as well, because cells refer to these strings by position and a
        // gap would shift all that follow.
        out.push_back(std::move(text));
    });
    return out;
}

std::string cell_value(pugi::xml_node cell, const std::vector<std::string>& strings) {
    auto v = first_child(cell, "v");
    std::string value = v ? own_text(v) : std::string();
    auto type = plain_attribute(cell, "t");
    if (type == "s") {
        auto index = unsigned_number<std::uint64_t>(trim_white_space(value));
        // With three strings, "2" picks the last one, while "3" or text that is not a number
        // leaves the cell empty.
        value = index && *index < strings.size() ? strings[*index] : std::string();
    } else if (type == "b") {
        value = trim_white_space(value) == "1" ? "VERDADEIRO" : "FALSO";
    } else if (type == "inlineStr") {
        // Inline text sits in "t" elements inside the cell, so whatever was read from "v" is
        // replaced. Types not named here keep the stored value of "v".
        value = all_t_inside(cell);
    }
    return collapse_white_space(value);
}

struct Sheet {
    std::string name;
    std::string target;
    bool hidden = false;
};

}  // namespace

// Joins a relationship target to the folder of its source part: "ppt/slides" with
// "../notesSlides/notesSlide1.xml" gives "ppt/notesSlides/notesSlide1.xml". The result has no
// leading slash, the form in which parts are looked up here.
std::string resolver_alvo(std::string_view base, std::string_view target) {
    std::vector<std::string_view> pieces;
    auto split = [](std::string_view text, auto&& fn) {
        std::size_t start = 0;
        // The bound includes the end, so empty text still yields one empty piece; both callers
        // drop empty pieces.
        while (start <= text.size()) {
            auto slash = text.find('/', start);
            auto end = slash == std::string_view::npos ? text.size() : slash;
            fn(text.substr(start, end - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    };
    // A leading slash means the target starts at the package root, so the base is ignored and the
    // rest is returned as written.
    if (target.starts_with('/')) {
        target.remove_prefix(1);
        return std::string(target);
    }
    split(base, [&](std::string_view p) {
        if (!p.empty()) pieces.push_back(p);
    });
    split(target, [&](std::string_view p) {
        if (p.empty() || p == ".") return;
        if (p == "..") {
            // Going up from the root has no effect, so a target with too many ".." stays within
            // the package's names.
            if (!pieces.empty()) pieces.pop_back();
            return;
        }
        pieces.push_back(p);
    });
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += '/';
        out += pieces[i];
    }
    return out;
}

FileResult<std::string> texto_do_word(std::string_view bytes) {
    auto package = open_package(bytes);
    if (!package) return std::unexpected(package.error());
    auto doc = package->parse("word/document.xml");
    if (!doc) return std::unexpected(doc.error());
    // The main part is required, but a document without a body gives empty text and no error.
    if (*doc == nullptr) return std::unexpected(FileError::quebrado);
    std::string out;
    auto body = first_inside(**doc, "body");
    if (body) walk_body(body, out);
    return out;
}

FileResult<std::string> texto_da_planilha(std::string_view bytes) {
    auto package = open_package(bytes);
    if (!package) return std::unexpected(package.error());

    std::vector<std::string> strings;
    auto shared = package->parse("xl/sharedStrings.xml");
    if (!shared) return std::unexpected(shared.error());
    // This part is optional: without it the list stays empty, and cells that refer to it come out
    // empty.
    if (*shared != nullptr) strings = shared_strings(**shared);

    auto workbook = package->parse("xl/workbook.xml");
    if (!workbook) return std::unexpected(workbook.error());
    if (*workbook == nullptr) return std::unexpected(FileError::quebrado);
    auto rels = package->relations("xl/_rels/workbook.xml.rels", "xl");
    if (!rels) return std::unexpected(rels.error());

    std::vector<Sheet> sheets;
    each_element(**workbook, [&](pugi::xml_node n) {
        if (!is(n, "sheet")) return;
        auto id = relationship_id(n);
        if (!id) return;
        auto it = rels->find(*id);
        // A sheet whose relationship is missing is left out; the others keep the workbook's order.
        if (it == rels->end()) return;
        auto state = plain_attribute(n, "state");
        sheets.push_back(Sheet{std::string(plain_attribute(n, "name").value_or("Planilha")), it->second.first,
                               state && *state != "visible"});
    });

    std::string out;
    std::size_t chars = 0;
    auto append = [&](std::string_view piece) {
        out += piece;
        // A running count, so the text already written is not counted again for each sheet.
        chars += count_chars(piece);
    };
    for (const auto& sheet : sheets) {
        // Tested only between sheets, so the sheet that passes the limit is not cut off by it; the
        // byte limit below stops that one.
        if (chars > kSheetStopChars) break;
        auto doc = package->parse(sheet.target);
        if (!doc) return std::unexpected(doc.error());
        if (*doc == nullptr) continue;
        append("## Planilha: " + sheet.name + (sheet.hidden ? " (oculta)" : "") + "\n");
        for (auto n = next_in(**doc, **doc); n; n = next_in(**doc, n)) {
            if (!is(n, "row")) continue;
            std::vector<std::string> cells;
            for (auto cell : n.children()) {
                if (!is(cell, "c")) continue;
                auto ref = plain_attribute(cell, "r");
                auto position = ref ? column_of(*ref) : std::nullopt;
                // A cell without a usable reference goes after the last one so far. Cells "A1" and
                // "D1" give four entries, the middle two empty, so columns stay aligned.
                std::size_t at = position.value_or(cells.size());
                // The vector only grows here, so references may come in any order; a repeated one
                // overwrites the earlier value.
                if (cells.size() <= at) cells.resize(at + 1);
                cells[at] = cell_value(cell, strings);
            }
            while (!cells.empty() && cells.back().empty()) cells.pop_back();
            // Empty cells at the end were dropped above, so a row with nothing but empty cells
            // writes no line.
            if (cells.empty()) continue;
            std::string line;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i > 0) line += " | ";
                line += cells[i];
            }
            append(line);
            // The size is that of all output so far, not of this sheet alone. UTF-8 uses at most
            // four bytes a character, so 160,000 bytes hold at least 40,000 characters. The line
            // breaks added next take the count past the sheet limit, and the loop over sheets ends
            // as well.
            bool full = out.size() >= kSheetStopBytes;
            append("\n");
            if (full) break;
        }
        append("\n");
    }
    return out;
}

namespace {

// Writes one line for each drawing paragraph at any depth, so text in grouped shapes and tables is
// found too. Blank paragraphs are dropped.
std::string texto_do_desenho(pugi::xml_node node) {
    std::string out;
    auto n = next_in(node, node);
    while (n) {
        if (!is_drawing_paragraph(n)) {
            n = next_in(node, n);
            continue;
        }
        std::string text;
        each_element(n, [&](pugi::xml_node e) {
            if (is(e, "t"))
                text += own_text(e);
            else if (is(e, "br"))
                text += '\n';
        });
        if (!blank(text)) {
            out += text;
            out += '\n';
        }
        // The paragraph's text has been gathered already, so its subtree is stepped over and
        // nothing in it is read twice.
        n = next_in(node, n, true);
    }
    return out;
}

// "ppt/slides/slide" + a number that fits 32 bits (a leading "+" allowed) + ".xml".
std::optional<std::uint32_t> slide_number(std::string_view name) {
    constexpr std::string_view prefix = "ppt/slides/slide";
    constexpr std::string_view suffix = ".xml";
    // Requires something between the two fixed parts, so "ppt/slides/slide.xml" is rejected while
    // "ppt/slides/slide12.xml" gives 12.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    return unsigned_number<std::uint32_t>(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

FileResult<std::vector<std::string>> slide_list(Package& package) {
    std::vector<std::string> slides;
    auto presentation = package.parse("ppt/presentation.xml");
    if (!presentation) return std::unexpected(presentation.error());
    // An absent presentation part is not an error: the list stays empty and the slides are then
    // found by name.
    if (*presentation != nullptr) {
        auto rels = package.relations("ppt/_rels/presentation.xml.rels", "ppt");
        if (!rels) return std::unexpected(rels.error());
        each_element(**presentation, [&](pugi::xml_node n) {
            if (!is(n, "sldId")) return;
            auto id = relationship_id(n);
            if (!id) return;
            // The order of these references is the order of the show, which need not follow the
            // numbers in the part names.
            if (auto it = rels->find(*id); it != rels->end()) slides.push_back(it->second.first);
        });
    }
    if (!slides.empty()) return slides;
    std::vector<std::pair<std::uint32_t, std::string>> numbered;
    for (auto& name : package.zip().names())
        if (auto number = slide_number(name)) numbered.emplace_back(*number, std::move(name));
    // Sorted by number, so slide 2 comes before slide 10; sorting by name would put "slide10"
    // first.
    std::sort(numbered.begin(), numbered.end());
    for (auto& entry : numbered) slides.push_back(std::move(entry.second));
    return slides;
}

FileResult<std::string> speaker_notes(Package& package, const std::string& slide) {
    auto slash = slide.rfind('/');
    std::string folder = slash == std::string::npos ? "" : slide.substr(0, slash);
    std::string file = slash == std::string::npos ? slide : slide.substr(slash + 1);
    // For "ppt/slides/slide1.xml" this reads "ppt/slides/_rels/slide1.xml.rels", with targets
    // resolved against "ppt/slides".
    auto rels = package.relations(folder + (folder.empty() ? "" : "/") + "_rels/" + file + ".rels", folder);
    if (!rels) return std::unexpected(rels.error());
    for (const auto& entry : *rels) {
        const auto& target = entry.second;
        // The type is matched by its ending alone. The first relationship that matches decides the
        // result, even when its part is absent.
        if (!target.second.ends_with("/notesSlide")) continue;
        auto doc = package.parse(target.first);
        if (!doc) return std::unexpected(doc.error());
        if (*doc == nullptr) return std::string();
        std::string notes;
        each_element(**doc, [&](pugi::xml_node sp) {
            if (!is(sp, "sp")) return;
            auto ph = first_inside(sp, "ph");
            // Only the body placeholder holds what the speaker wrote; other shapes on a notes
            // page, such as the slide number, are left out.
            if (ph && plain_attribute(ph, "type") == "body") notes += texto_do_desenho(sp);
        });
        return notes;
    }
    return std::string();
}

}  // namespace

FileResult<std::string> texto_dos_slides(std::string_view bytes) {
    auto package = open_package(bytes);
    if (!package) return std::unexpected(package.error());
    auto slides = slide_list(*package);
    if (!slides) return std::unexpected(slides.error());
    std::string out;
    for (std::size_t i = 0; i < slides->size(); ++i) {
        const auto& path = (*slides)[i];
        auto doc = package->parse(path);
        if (!doc) return std::unexpected(doc.error());
        if (*doc == nullptr) continue;
        // The number is the place in the list, so a skipped slide leaves a gap: when the second
        // part is absent, the headings read 1 and 3.
        out += "## Slide " + std::to_string(i + 1) + "\n";
        out += texto_do_desenho(**doc);
        auto notes = speaker_notes(*package, path);
        // A failure in the notes fails the whole presentation, while a slide that simply has none
        // gives empty text and no notes heading.
        if (!notes) return std::unexpected(notes.error());
        if (!blank(*notes)) {
            out += "Notas do apresentador:\n";
            out += *notes;
        }
        out += '\n';
    }
    return out;
}

}  // namespace zub::chat::arquivos
