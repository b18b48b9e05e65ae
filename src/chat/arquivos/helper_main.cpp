#include "chat/arquivos/helper_main.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>

#include "chat/arquivos/office.hpp"
#include "chat/arquivos/pdf.hpp"
#include "chat/arquivos/protocol.hpp"

namespace zub::chat::arquivos {
namespace {

std::optional<std::uint64_t> number(const char* text) {
    std::string_view s(text);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> read_all_input() {
    std::string in;
    char buffer[1 << 16];
    for (;;) {
        auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return in;
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

void limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit r{soft, hard};
    ::setrlimit(resource, &r);
}

std::string reply(Reader reader, const HelperReaders& readers, std::string_view bytes) {
    auto text_reply = [](const FileResult<std::string>& r) {
        if (!r) return std::string(kReplyError) + std::string(file_error_code(r.error())) + "\n";
        return std::string(kReplyOk) + *r;
    };
    switch (reader) {
        case Reader::word:
            return text_reply(readers.word(bytes));
        case Reader::excel:
            return text_reply(readers.excel(bytes));
        case Reader::powerpoint:
            return text_reply(readers.powerpoint(bytes));
        case Reader::pdf_document: {
            auto r = readers.pdf_document(bytes);
            if (!r) return std::string(kReplyFail) + r.error();
            return std::string(kReplyOk) + *r;
        }
        case Reader::pdf_pages: {
            auto r = readers.pdf_pages(bytes);
            if (!r) return std::string(kReplyNone);
            return std::string(kReplyOk) + *r;
        }
    }
    return std::string(kReplyNone);
}

}  // namespace

HelperReaders product_readers() {
    return HelperReaders{texto_do_word, texto_da_planilha, texto_dos_slides, pdf_document_text, pdf_page_texts};
}

int run_extract_helper(int argc, char** argv, const HelperReaders& readers) {
    // Die with the app: the kernel kills this process when the thread that started it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 5) return 2;
    auto reader = reader_from_name(argv[1]);
    auto memory = number(argv[2]);
    auto cpu = number(argv[3]);
    auto parent = number(argv[4]);
    if (!reader || !memory || !cpu || !parent) return 2;
    // The app may have gone before the death signal was armed.
    if (static_cast<std::uint64_t>(::getppid()) != *parent) return 2;
    limit(RLIMIT_CORE, 0, 0);
#if !defined(__SANITIZE_ADDRESS__)
    limit(RLIMIT_AS, static_cast<rlim_t>(*memory), static_cast<rlim_t>(*memory));
#else
    // The address sanitizer reserves terabytes of shadow address space at start: under an
    // address-space limit nothing would run. Sanitizer builds go without this one limit.
    (void)memory;
#endif
    // The soft limit sends SIGXCPU, which the app reads as the CPU limit; a hard limit equal to
    // it would send SIGKILL at the same tick instead.
    limit(RLIMIT_CPU, static_cast<rlim_t>(*cpu), static_cast<rlim_t>(*cpu) + 1);

    try {
        auto input = read_all_input();
        if (!input) return 2;
        auto out = reply(*reader, readers, *input);
        // The input goes before the reply is written, so the memory is there for both.
        std::string().swap(*input);
        return write_all(out) ? 0 : 2;
    } catch (const std::bad_alloc&) {
        return write_all(kReplyMemory) ? 0 : 2;
    }
}

}  // namespace zub::chat::arquivos
