// The playground page in a real Chromium, served from its own origin, against the real service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer, request } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { createConnection } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.resolve(here, '../../web');
const serverBinary = process.env.TAVREL_SERVER_BINARY ?? path.resolve(here, '../../build/src/tavrel-server');
const artifacts = process.env.TAVREL_ARTIFACT_DIR ?? path.resolve(here, '../../build');

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try { return execFileSync('which', [name]).toString().trim(); } catch { /* next */ }
  }
  throw new Error('no Chromium on PATH (set CHROMIUM)');
}

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 200; i++) {
    const open = await new Promise((resolve) => {
      const socket = createConnection({ port, host: '127.0.0.1' }, () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`port ${port} never opened`);
}

async function startService(env) {
  const port = await freePort();
  const child = spawn(serverBinary, [], { env: { ...process.env, PORT: String(port), ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  await waitForPort(port);
  return { port, child, log: () => log };
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
async function startStatic() {
  const server = createServer(async (req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    const file = path.join(webRoot, name === '/' ? 'index.html' : name);
    if (!file.startsWith(webRoot)) { res.writeHead(403).end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch { res.writeHead(404).end(); }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// The raw handshake status for a terminal from `origin`.
function handshakeStatus(port, id, origin) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: `/api/ws/terminal/${id}`, headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin } });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

let browser;
let staticServer;
let pageOrigin;
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'] });
  staticServer = await startStatic();
  pageOrigin = `http://127.0.0.1:${staticServer.address().port}`;
});
after(async () => {
  await browser?.close();
  staticServer?.close();
});

const program = 'print("What is your name?", flush=True)\nname = input()\nprint("Hello, " + name + "!")\n';

test('runs a program that reads a line typed into the terminal', async () => {
  const service = await startService({ ALLOWED_ORIGINS: pageOrigin });
  const page = await browser.newPage({ viewport: { width: 420, height: 900 } });
  try {
    await page.goto(`${pageOrigin}/?service=${encodeURIComponent(`http://127.0.0.1:${service.port}`)}`);
    await page.locator('#language option[value="python"]').waitFor({ state: 'attached' });
    await page.selectOption('#language', 'python');
    await page.fill('#code', program);
    await page.click('#run');
    // Live output before the run has ended: the program is waiting for its input.
    await page.locator('#output', { hasText: 'What is your name?' }).waitFor({ timeout: 60000 });
    assert.equal(await page.textContent('#status'), 'running');
    await page.locator('#terminal-input:enabled').waitFor();
    await page.fill('#terminal-input', 'Ada');
    await page.press('#terminal-input', 'Enter');
    await page.locator('#output', { hasText: 'Hello, Ada!' }).waitFor({ timeout: 30000 });
    await page.locator('#result-status', { hasText: 'completed' }).waitFor({ timeout: 30000 });
    assert.match(await page.textContent('#result-time'), /^\d+\.\d{3} s$/);
    assert.equal(await page.textContent('#status'), 'completed');
    await mkdir(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'playground.png'), fullPage: true });
  } finally {
    await page.close();
    service.child.kill('SIGKILL');
  }
});

test('Ctrl+D ends the input of a program that reads to the end, and the result shows its figures', async () => {
  const service = await startService({ ALLOWED_ORIGINS: pageOrigin });
  const page = await browser.newPage();
  try {
    await page.goto(`${pageOrigin}/?service=${encodeURIComponent(`http://127.0.0.1:${service.port}`)}`);
    await page.locator('#language option[value="python"]').waitFor({ state: 'attached' });
    await page.selectOption('#language', 'python');
    await page.fill('#code', 'import sys\nprint("ready", flush=True)\nprint(sys.stdin.read().split())\n');
    await page.click('#run');
    await page.locator('#output', { hasText: 'ready' }).waitFor({ timeout: 60000 });
    await page.fill('#terminal-input', 'one two');
    await page.press('#terminal-input', 'Enter');
    await page.fill('#terminal-input', 'three');
    await page.press('#terminal-input', 'Control+d');  // the typed line goes first
    await page.locator('#output', { hasText: "['one', 'two', 'three']" }).waitFor({ timeout: 30000 });
    assert.equal(await page.isDisabled('#end-input'), true);
    await page.locator('#result-status', { hasText: 'completed' }).waitFor({ timeout: 30000 });
    assert.equal(await page.textContent('#result-exit'), '0');
    assert.match(await page.textContent('#result-cpu'), /^\d+\.\d{3} s$/);
    assert.match(await page.textContent('#result-memory'), /^\d+\.\d (MiB|KiB)$/);
  } finally {
    await page.close();
    service.child.kill('SIGKILL');
  }
});

test('a service that does not list the page origin is refused by the browser', async () => {
  const service = await startService({ ALLOWED_ORIGINS: 'http://other.example' });
  const page = await browser.newPage();
  try {
    // A submission made outside the browser, so that the terminal has something to open on.
    const submitted = await fetch(`http://127.0.0.1:${service.port}/api/submit`, { method: 'POST',
      body: JSON.stringify({ id: 'refused', code: 'print(1)', language: 'python' }) });
    assert.equal(submitted.status, 200);
    await page.goto(`${pageOrigin}/?service=${encodeURIComponent(`http://127.0.0.1:${service.port}`)}`);
    await page.locator('#languages-status', { hasText: 'Cannot reach the service' }).waitFor();
    const outcome = await page.evaluate(async (base) => {
      const rest = await fetch(`${base}/api/status/refused`).then(() => 'allowed', () => 'refused');
      const ws = await new Promise((resolve) => {
        const socket = new WebSocket(`${base.replace('http', 'ws')}/api/ws/terminal/refused`);
        socket.onopen = () => resolve('open');
        socket.onerror = () => resolve('error');
      });
      return { rest, ws };
    }, `http://127.0.0.1:${service.port}`);
    assert.deepEqual(outcome, { rest: 'refused', ws: 'error' });
    assert.equal(await handshakeStatus(service.port, 'refused', pageOrigin), 403);
    assert.equal(await handshakeStatus(service.port, 'refused', 'http://other.example'), 101);
  } finally {
    await page.close();
    service.child.kill('SIGKILL');
  }
});
