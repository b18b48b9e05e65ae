// zub-extract: reads the text of one attached file in a process of its own, so that a reader's
// crash, hang or runaway allocation ends this process and never the app.
#include "chat/arquivos/helper_main.hpp"

int main(int argc, char** argv) {
    return zub::chat::arquivos::run_extract_helper(argc, argv, zub::chat::arquivos::product_readers());
}
