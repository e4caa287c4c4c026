// nginx (Debian's nginx-light, installed when missing) serving a folder on a free loopback port as its
// defaults do (sendfile, no compression of scripts), one worker per core, no access log, scripts and
// style sheets with the no-cache header the worker gives the IDE page's.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { cpus } from "node:os";
import path from "node:path";

const NGINX = "/usr/sbin/nginx";

function installed() {
  if (existsSync(NGINX)) return;
  const out = spawnSync("apt-get", ["install", "-y", "-qq", "nginx-light"],
                        { encoding: "utf8", env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" } });
  if (out.status !== 0 || !existsSync(NGINX)) throw new Error("nginx-light could not be installed: " + out.stderr);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function answers(url) {
  try {
    return (await fetch(url)).status > 0;
  } catch {
    return false;
  }
}

// `root` is served at `/`; returns { url, stop() }.
export async function startNginx(root, work) {
  installed();
  const dir = path.join(work, "nginx");
  mkdirSync(dir, { recursive: true });
  const port = await freePort();
  const user = process.getuid() === 0 ? "user root root;" : "";
  writeFileSync(path.join(dir, "nginx.conf"), `${user}
worker_processes ${cpus().length};
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path ${dir}; proxy_temp_path ${dir}; fastcgi_temp_path ${dir}; uwsgi_temp_path ${dir}; scgi_temp_path ${dir};
  include /etc/nginx/mime.types;
  types { application/javascript mjs; text/plain py txt; }
  sendfile on; tcp_nopush on;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location ~ \\.(m?js|css)$ { add_header Cache-Control "no-cache"; }
  }
}
`);
  const server = spawn(NGINX, ["-c", path.join(dir, "nginx.conf"), "-g", "daemon off;"], { stdio: "ignore" });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 10_000;
  while (!(await answers(url + "/"))) {
    if (Date.now() > deadline) throw new Error("nginx never answered on " + url);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    url,
    stop: () => new Promise((resolve) => {
      server.once("exit", resolve);
      server.kill("SIGQUIT");
    }),
  };
}
