// The stand-in interface: shows the product's mark, the core's version read through the command
// bridge, and a line saying that the full interface is a bundle of its own that replaces this one.
const root = document.getElementById("root");

function line(className) {
  const element = document.createElement("p");
  element.className = className;
  root.appendChild(element);
  return element;
}

const title = document.createElement("h1");
title.className = "zub-mark";
title.textContent = "ZUB";
root.appendChild(title);
const version = line("zub-line");
line("zub-note").textContent =
  "Interface provisória: o núcleo do ZUB Desktop está rodando; a interface completa é um pacote à parte, embutido no lugar desta página.";

const bridge = window.__ZUB_INTERNALS__;
if (!bridge) {
  version.textContent = "Ponte de comandos indisponível.";
} else {
  bridge
    .invoke("app_version")
    .then((text) => {
      version.textContent = "Versão " + text;
      console.info("zub: versão " + text);
    })
    .catch((error) => {
      version.textContent = "Falha ao ler a versão: " + error;
      console.error("zub: falha ao ler a versão: " + error);
    });
}
