// A minimal interface: shows the product's mark and the core's version, read through the
// command bridge. The full interface replaces this bundle.
const root = document.getElementById("root");

function show(text) {
  const line = document.createElement("p");
  line.className = "zub-line";
  line.textContent = text;
  root.appendChild(line);
}

const title = document.createElement("h1");
title.className = "zub-mark";
title.textContent = "ZUB";
root.appendChild(title);

const bridge = window.__ZUB_INTERNALS__;
if (!bridge) {
  show("Ponte de comandos indisponível.");
} else {
  bridge
    .invoke("app_version")
    .then((version) => {
      show("Versão " + version);
      console.info("zub: versão " + version);
    })
    .catch((error) => {
      show("Falha ao ler a versão: " + error);
      console.error("zub: falha ao ler a versão: " + error);
    });
}
