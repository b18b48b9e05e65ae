// The page answered to the sign-in redirect: one self-contained document (styles, script and
// the brand mark inline) because the listener closes as soon as the code has arrived.
#include "auth/callback_page.hpp"

namespace zub::auth {

// Answers the same bytes to every browser; the choice of language happens in the page's script.
// The markup holds the Portuguese texts, and the script replaces them when navigator.language does
// not begin with "pt": "pt-PT" keeps them, while "en-US" or a missing language switches to
// English. With scripts turned off the Portuguese text simply stays. A change of wording therefore
// has to be made twice, once in the markup and once in the script, which finds the elements by the
// ids "titulo" and "texto".
std::string_view callback_page_html() {
    // Adjacent literals join into one string, and the image data sits inside the src attribute:
    // the first part must end right after "base64," and the last must begin with the closing
    // quote. In the script, each row of P is x, y, radius, seconds per turn and starting angle,
    // and L lists indexes into P, so they must stay within 0 to 13. Point 0 starts at x = -40 + 16
    // = -24, y = 210; a quarter turn later, at 4.75 s, it is at x = -40, y = 210 + 16 × 0.7 =
    // 221.2. Under reduced motion it is drawn once, at its base position.
    static const std::string_view page =
        R"PAGE(<!doctype html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ZUB</title>
<style>
:root{--bg:#faf9f5;--card:#ffffff;--text:#1c1b19;--muted:#71695d;--brand-start:#f7941e;--brand-end:#f4354a;color-scheme:light dark}
@media (prefers-color-scheme: dark){:root{--bg:#1f1e1c;--card:#2a2926;--text:#eceae4;--muted:#a39c90}}
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;padding:24px;background:var(--bg);color:var(--text);font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
#fundo{position:fixed;inset:0;width:100%;height:100%;color:var(--text);opacity:.07;pointer-events:none}
#fundo circle{fill:currentColor;opacity:.6}
#fundo polyline{fill:none;stroke:currentColor;stroke-width:1}
.moldura{position:relative;width:100%;max-width:470px;padding:1.5px;border-radius:26px;background:linear-gradient(135deg,var(--brand-start) 0%,var(--brand-end) 45%,color-mix(in oklab,var(--brand-start) 60%,transparent) 100%);box-shadow:0 28px 80px -28px rgba(0,0,0,.45)}
.cartao{border-radius:24.5px;background:var(--card);color:var(--text);padding:48px 40px;text-align:center}
.marca{display:block;width:88px;height:88px;margin:0 auto;-webkit-user-select:none;user-select:none;-webkit-user-drag:none}
h1{margin:20px 0 0;font-size:2.5rem;font-weight:600;line-height:1.1;letter-spacing:-0.02em}
p{margin:12px auto 0;max-width:19rem;font-size:0.9375rem;line-height:1.6;color:var(--muted)}
</style>
</head>
<body>
<svg id="fundo" viewBox="0 0 1200 800" preserveAspectRatio="xMidYMid slice" aria-hidden="true"></svg>
<main class="moldura">
<div class="cartao">
<img class="marca" width="88" height="88" alt="Orvane" draggable="false" src="data:image/png;base64,)PAGE"
        "iVBORw0KGgoAAAANSUhEUgAAAFgAAABYCAYAAABxlTA0AAAFX0lEQVR42u3daXbbNhDAcXz2Ibok3avWchLbsrPHsZO4LZum"
        "u9q0WaokTV133/ed6b7oFjqAbqED+Bh+APmN6IwwCmVbkUQKEElp/N7/Ar+nJ5EAjBFh/S4R/ofdLcJ/qX+we0T4N/UXdq8I"
        "/4T+oH7fh82Ev+3zID/8dX8T2gpv7d+GotC/T4e/UD9j9+vwJ1PwI/aADn6gvoe+e9D0LfXNQ6avqa8eNn0JfYE9ooPPqc+w"
        "R3XwKfUJVtLBx9BH1IePmT6g3n/c9B717mwUvDO7DW0Fm7PNYLPsB2+XPWgm2CiLYGNOBG9RN6E3D5huUNcPmq5RtUMieOOQ"
        "SIvrQQ2AjSANsKZbVPFwNcCaNrGyBljTRjkC3AbAeklxlQFOhFsF2Bak27CTjwvNaYA13ZxrAWx1WFx1dV4Mi1uCmm3Y6cXV"
        "AGu6caAJlQbhxsD9cWtQxLi3cU3XD0ZQrR+uuoLA/XF9SDPuHlzTtXb+nXAJ+I64dcYdiKsBVwNuvReuurwg+JM7Oq5W2NV5"
        "fzduDLz3O5dxk+GarszXunHVJQTe+7TAP2jpcLEIYEsdXALe8ZzLj2LpcTXAYs0Ornp9Uex+iWDc0XA1wGJVxFWvIXD8+tti"
        "XCu4GnBbiBsDm7UFxrWDqwEW89RFBDarYg3GtYqrAbehLlZEZ8kxYlyruFAlUq9WZgSt5zKuXVwNuJgnaLGcce3javVKxRe0"
        "E8G49nGhpaagbR7GtY+rVXVpS9AeGuPax8W2RUE3KIuAq9XLS5FgXGe4Wr20rAXjusONgR3i5v3PJa56EYEdf3JzD+wQl4Dd"
        "fi0UAtgRrnrhMAA7/s7NPbBD3NvALn/QJuUvDa56HoBdPy1MMy4Bu30UKzRsyq+FDq567ggAO37OLSbsohXcGNjhS8Q046pn"
        "EXiC39ASwY74tNALV11A4AnETQzrCFddOErAjOsEVz2DwBOCmwjW0kvEINwYuMC4iWAtvqENg6vOI3BBcRPDZoCrzh8jYMZ1"
        "gqueRuAC4SaCdbBwkxQ3Bs45bmLYnOAqD4EZ1xmu8o4TcA5xE6/p5hBXPYXAOcPN02L5qLjqSQRmXGe4BJw9bp720GziqidO"
        "AHCGuHna/XWBGwMzrhNctY7AY8bN06EQ17gEPB7cJH+ujzONC1edOwnAjnETwY7hrNg4cWNgxnWCq84isAPcRLBjOuWYBS4B"
        "28NNDDvhuOrMKQDOADdX2/QOcdUaAo+IW/hjUQ5xY+AUuBNzqM8hrlpF4CnGbQM7xJWrKwQ8JG6iH7EU2zyZATvClacROEcb"
        "lJkAO8SNgXNybiEbYHe4cgWBc3TiJhNgh7hy5TQB5+SsWGbAjnDlKQQu8D/5ZfmGNgxuDMy4TnDlSQQ2Nz8zrgNceWI1EnSt"
        "NuPax8W2Bd1Zzrj2cbU8vrol6EJ4xrWPizUF3bbPuPZxtTy25gsaZcC49nExT9CciIhxreNG8ujajKAhHA3GtYqrAbcBic6E"
        "E49xreJinjxyRnSPj2kxrjXcFuLGwGZ8TJVxreBqgK22gQ8j8M7ZPE3GHRm32cGVywi8c/BRiSacMG463AgqdXDl8lnRa6pU"
        "jXFT4WK1bly5hMC9p0r5jJsY19+NGwP3nipVZ9yhceu9cGUFgfuP7PIZN90nF3Fl5ZwYOA+NxsdEjNvzB63WD1cuIvCAeWg0"
        "m6dEE04YN34UKw3CjYH744qu2TxVGsIxzW9o1e7n3H64cgGBh8cVnfExNISjQaMMpmFVrNFZW0iCKxfWRRpcgRNOcAgHzonA"
        "UQZ42z5eCI93luO12njzcxE3KHEPDbd5cCcCF8txPReXHHFVLA2unF8X/wPLNWclDYULZQAAAABJRU5ErkJggg=="
        R"PAGE(">
<h1 id="titulo">Login concluído</h1>
<p id="texto">Pode fechar esta janela e voltar ao ZUB Desktop.</p>
</div>
</main>
<script>
(function(){
  var lang=(navigator.language||"").toLowerCase();
  if(lang.indexOf("pt")!==0){
    document.documentElement.lang="en";
    document.getElementById("titulo").textContent="You're signed in";
    document.getElementById("texto").textContent="You can close this window and go back to ZUB Desktop.";
  }
  var P=[[-40,210,16,19,0.0],[300,40,13,23,1.1],[640,300,18,17,2.3],[980,90,14,26,0.7],[1260,260,16,21,3.4],
         [-40,690,15,24,1.9],[240,520,17,18,2.8],[520,760,14,22,0.4],[900,470,18,20,3.9],[1260,620,15,25,1.3],
         [180,-40,12,27,2.1],[470,840,13,16,0.9],[1030,840,14,28,3.1],[1050,-40,12,15,2.6]];
  var L=[[0,1,2,3,4],[5,6,7,8,9],[10,1,6,7,11],[3,8,12],[2,7],[1,2,8],[13,3]];
  var ns="http://www.w3.org/2000/svg",svg=document.getElementById("fundo");
  var lines=L.map(function(){var e=document.createElementNS(ns,"polyline");svg.appendChild(e);return e;});
  var dots=P.map(function(){var e=document.createElementNS(ns,"circle");e.setAttribute("r","2");svg.appendChild(e);return e;});
  var still=window.matchMedia&&window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  var t0=performance.now();
  function draw(now){
    var t=still?0:(now-t0)/1000,xy=P.map(function(p){
      if(still)return[p[0],p[1]];
      var a=(t/p[3])*2*Math.PI+p[4];
      return[p[0]+Math.cos(a)*p[2],p[1]+Math.sin(a)*p[2]*0.7];
    });
    xy.forEach(function(q,i){dots[i].setAttribute("cx",q[0].toFixed(1));dots[i].setAttribute("cy",q[1].toFixed(1));});
    L.forEach(function(l,i){lines[i].setAttribute("points",l.map(function(k){return xy[k][0].toFixed(1)+","+xy[k][1].toFixed(1);}).join(" "));});
    if(!still)requestAnimationFrame(draw);
  }
  draw(t0);
})();
</script>
</body>
</html>
)PAGE";
    // The view points into a string literal, which lives as long as the program, so a caller may
    // keep it and has nothing to free; returning it copies a pointer and a length, not the page.
    // The length was found by scanning for the terminating zero, so the page must contain no zero
    // byte. The accented letters are sent as the source file encodes them, which has to remain
    // UTF-8 to match the charset the page declares.
    return page;
}

}  // namespace zub::auth
