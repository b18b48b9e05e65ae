#pragma once
// The viewer's error and its code for the interface.
#include <string>
#include <string_view>

namespace zub {

struct ErroDoVisualizador {
    enum class Tipo {
        address_refused,      ///< an address the viewer does not open
        invalid_area,         ///< the pane's area is not usable
        without_main_window,  ///< the "main" window does not exist
        nao_abriu_fora,       ///< the hand-over to the system failed (carries the system's error)
        framework,            ///< a window framework error (carries its text)
    };
    Tipo tipo;
    std::string detalhe;  ///< the system's or the framework's error text, where the kind carries one

    static ErroDoVisualizador address_refused() { return {Tipo::address_refused, {}}; }
    static ErroDoVisualizador invalid_area() { return {Tipo::invalid_area, {}}; }
    static ErroDoVisualizador without_main_window() { return {Tipo::without_main_window, {}}; }
    static ErroDoVisualizador nao_abriu_fora(std::string erro) { return {Tipo::nao_abriu_fora, std::move(erro)}; }
    static ErroDoVisualizador framework(std::string texto) { return {Tipo::framework, std::move(texto)}; }

    /// The log text: "endereço que o visualizador não abre", "área do modal inválida",
    /// "a janela principal não existe", "não abriu fora do app: {erro}", or the framework's text.
    std::string log_text() const;
    /// The interface's code: "parametro_invalido" (address refused, bad area) or "interno".
    std::string_view code() const;
};

inline constexpr std::string_view kParametroInvalido = "parametro_invalido";
inline constexpr std::string_view kInterno = "interno";

}  // namespace zub
