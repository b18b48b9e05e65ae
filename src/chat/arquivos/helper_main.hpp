#pragma once
// The body of the extraction helper process (zub-extract): it limits itself (address space, CPU
// time, no core file), dies with the app, reads the file from standard input, runs one reader
// and writes the reply (chat/arquivos/protocol.hpp). The readers are passed in so that a test
// helper can stand in for them with readers that crash, hang or allocate.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/arquivos/file_error.hpp"

namespace zub::chat::arquivos {

struct HelperReaders {
    std::function<FileResult<std::string>(std::string_view)> word;
    std::function<FileResult<std::string>(std::string_view)> excel;
    std::function<FileResult<std::string>(std::string_view)> powerpoint;
    std::function<std::expected<std::string, std::string>(std::string_view)> pdf_document;
    std::function<std::optional<std::string>(std::string_view)> pdf_pages;
};

/// The product's readers.
HelperReaders product_readers();

/// The helper's main: answers the process exit status (0 after a reply, 2 for bad arguments).
int run_extract_helper(int argc, char** argv, const HelperReaders& readers);

}  // namespace zub::chat::arquivos
