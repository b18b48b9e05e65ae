#pragma once
// The failure of a whiteboard-image command: the code the interface receives.
#include <string>
#include <string_view>

#include "quadros/board_error.hpp"

namespace zub::lousa_imagens {

class ImageError {
public:
    enum class Kind {
        invalid_file,   ///< "arquivo_invalido": not a data URL of an image
        too_large,      ///< "arquivo_grande": more than kMaxImageBytes
        storage,        ///< "storage": the local database failed
        no_room,        ///< "sem_sala": the meeting has no live room id
        board,          ///< the boards request's own code (path, answer, offline, refusal)
        store_refused,  ///< "http_N": the object store refused the transfer
    };

    static ImageError invalid_file() { return ImageError(Kind::invalid_file, "arquivo_invalido"); }
    static ImageError too_large() { return ImageError(Kind::too_large, "arquivo_grande"); }
    static ImageError storage() { return ImageError(Kind::storage, "storage"); }
    static ImageError no_room() { return ImageError(Kind::no_room, "sem_sala"); }
    static ImageError board(const quadros::BoardError& e) { return ImageError(Kind::board, std::string(e.code())); }
    static ImageError store_refused(long status) {
        return ImageError(Kind::store_refused, "http_" + std::to_string(status));
    }

    Kind kind() const { return kind_; }
    std::string_view code() const { return code_; }
    std::string_view log_text() const { return code_; }
    bool operator==(const ImageError&) const = default;

private:
    ImageError(Kind kind, std::string code) : kind_(kind), code_(std::move(code)) {}
    Kind kind_;
    std::string code_;
};

}  // namespace zub::lousa_imagens
