// A small web page on 127.0.0.1 where a person watches what the helper's
// phone shows: the newest picture it drew (photo or decoded video frame),
// refreshed twice a second.
import fs from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const PAGE = `<!doctype html>
<html lang="pt-BR">
<head><meta charset="utf-8"><title>Tela no celular</title>
<style>body{background:#222;color:#eee;font-family:sans-serif;margin:1em}img{max-width:100%;border:1px solid #555}</style>
</head>
<body>
<h1>O que o celular de quem ajuda está vendo</h1>
<p id="estado">esperando a primeira imagem…</p>
<img id="tela" alt="a tela como o celular desenhou">
<script>
const img = document.getElementById("tela");
const estado = document.getElementById("estado");
img.onload = () => { estado.textContent = "imagem " + img.naturalWidth + "x" + img.naturalHeight; };
img.onerror = () => { estado.textContent = "esperando a primeira imagem…"; };
const atualizar = () => { img.src = "/tela.jpg?t=" + Date.now(); };
atualizar();
setInterval(atualizar, 500);
</script>
</body>
</html>
`;

// The newest of the pictures in dir (by modification time), or null.
async function newest(dir, names) {
  let best = null;
  for (const name of names) {
    try {
      const st = await fs.stat(path.join(dir, name));
      if (!best || st.mtimeMs > best.mtimeMs) best = { file: path.join(dir, name), mtimeMs: st.mtimeMs };
    } catch {
      // not drawn yet
    }
  }
  return best?.file ?? null;
}

export class Pagina {
  // dir(): the phone's folder, read on every request (it may come later).
  constructor({ dir, names = ["ultima.jpg", "video.jpg"] }) {
    this.dir = dir;
    this.names = names;
    this.server = http.createServer((req, res) => {
      this.serve(req, res).catch(() => {
        if (!res.headersSent) res.writeHead(500);
        res.end();
      });
    });
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", () => resolve(this.server.address().port));
    });
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  async serve(req, res) {
    if (req.method !== "GET") {
      res.writeHead(405, { Allow: "GET" });
      return res.end();
    }
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      return res.end(PAGE);
    }
    if (url.pathname === "/tela.jpg") {
      const dir = this.dir();
      const file = dir ? await newest(dir, this.names) : null;
      if (!file) {
        res.writeHead(404, { "Cache-Control": "no-store" });
        return res.end();
      }
      const jpeg = await fs.readFile(file);
      res.writeHead(200, { "Content-Type": "image/jpeg", "Cache-Control": "no-store" });
      return res.end(jpeg);
    }
    res.writeHead(404);
    res.end();
  }
}
