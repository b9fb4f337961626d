// The playground page in a real Chromium against the real service: served by the service itself
// at /playground/, and from a static server of its own on another origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer, request } from 'node:http';
import { readFile, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { createConnection, createServer as createTcpServer } from 'node:net';
import { inflateRawSync } from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageRoot = process.env.TAVREL_PLAYGROUND_DIR ?? path.resolve(here, '../../build/playground');
const serverBinary =
    process.env.TAVREL_SERVER_BINARY ?? path.resolve(here, '../../build/src/tavrel-server');
const artifacts = process.env.TAVREL_ARTIFACT_DIR ?? path.resolve(here, '../../build/artifacts');
const shippedLanguages = path.resolve(here, '../../languages/languages.json');
// The rows the tests run besides the menu's: the service probes each row's image at start-up,
// and these three start it in well under a second where the whole table takes seconds.
const runLanguages = ['python', 'c', 'golang'];

function chromiumPath() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
        try {
            return execFileSync('which', [name]).toString().trim();
        } catch {
            /* next */
        }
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

// The whole table's version probes can take ten seconds and more on a cold engine.
async function waitForPort(port) {
    for (let i = 0; i < 1200; i++) {
        const open = await new Promise((resolve) => {
            const socket = createConnection({ port, host: '127.0.0.1' }, () => {
                socket.end();
                resolve(true);
            });
            socket.on('error', () => resolve(false));
        });
        if (open) return;
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`port ${port} never opened`);
}

async function startService(env = {}) {
    const port = await freePort();
    const child = spawn(serverBinary, [], {
        env: {
            ...process.env,
            PORT: String(port),
            PLAYGROUND_DIR: pageRoot,
            LANGUAGES_FILE: languagesFile,
            ...env,
        },
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    child.stderr.on('data', (chunk) => {
        log += chunk;
    });
    await waitForPort(port);
    return { port, base: `http://127.0.0.1:${port}`, child, log: () => log };
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
async function startStatic() {
    const server = createServer(async (req, res) => {
        const name = new URL(req.url, 'http://x').pathname;
        const file = path.join(pageRoot, name === '/' ? 'index.html' : name);
        if (!file.startsWith(pageRoot)) {
            res.writeHead(403).end();
            return;
        }
        try {
            const body = await readFile(file);
            res.writeHead(200, {
                'Content-Type': types[path.extname(file)] ?? 'application/octet-stream',
            }).end(body);
        } catch {
            res.writeHead(404).end();
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return server;
}

// A TCP relay in front of the service whose `drop()` cuts the terminal connections passing
// through it, as a network that fails does (no closing handshake).
async function startRelay(port) {
    const terminals = new Set();
    const server = createTcpServer((client) => {
        const upstream = createConnection({ port, host: '127.0.0.1' });
        const end = () => {
            terminals.delete(client);
            client.destroy();
            upstream.destroy();
        };
        for (const side of [client, upstream]) side.on('error', end).on('close', end);
        client.on('data', (chunk) => {
            if (chunk.toString('latin1').startsWith('GET /api/ws/')) terminals.add(client);
        });
        client.pipe(upstream);
        upstream.pipe(client);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const drop = () => {
        const count = terminals.size;
        for (const client of [...terminals]) client.destroy();
        return count;
    };
    return { server, base: `http://127.0.0.1:${server.address().port}`, drop };
}

// The raw handshake status for a terminal from `origin`.
function handshakeStatus(port, id, origin) {
    return new Promise((resolve, reject) => {
        const req = request({
            host: '127.0.0.1',
            port,
            path: `/api/ws/terminal/${id}`,
            headers: {
                Connection: 'Upgrade',
                Upgrade: 'websocket',
                'Sec-WebSocket-Version': '13',
                'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
                Origin: origin,
            },
        });
        req.on('upgrade', (res, socket) => {
            socket.destroy();
            resolve(res.statusCode);
        });
        req.on('response', (res) => {
            res.resume();
            resolve(res.statusCode);
        });
        req.on('error', reject);
        req.end();
    });
}

// The page's own handles (window.playground): the CodeMirror view and the xterm.js terminal.
async function setCode(page, code) {
    await page.evaluate((text) => {
        const view = window.playground.editor;
        view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
    }, code);
}
const editorCode = (page) => page.evaluate(() => window.playground.editor.state.doc.toString());

// The terminal's lines as text, read from xterm's buffer (what a user sees, scrollback included).
const terminalLines = (page) =>
    page.evaluate(() => {
        const buffer = window.playground.terminal.buffer.active;
        const lines = [];
        for (let i = 0; i < buffer.length; i++)
            lines.push(buffer.getLine(i).translateToString(true));
        while (lines.length && lines.at(-1) === '') lines.pop();
        return lines;
    });

// Resolves once xterm has parsed everything written to it so far.
const settled = (page) =>
    page.evaluate(() => new Promise((resolve) => window.playground.terminal.write('', resolve)));

function waitForTerminal(page, text, timeout = 60000) {
    return page.waitForFunction(
        (wanted) => {
            const buffer = window.playground.terminal.buffer.active;
            for (let i = 0; i < buffer.length; i++) {
                if (buffer.getLine(i).translateToString(true).includes(wanted)) return true;
            }
            return false;
        },
        text,
        { timeout, polling: 50 },
    );
}

// Waits until the line `text` is shown whole, its line break included (the cursor is below it):
// a program's text and its line break may come in separate pieces, and a line typed before the
// break arrives would share the program's line.
function waitForLine(page, text, timeout = 60000) {
    return page.waitForFunction(
        (wanted) => {
            const buffer = window.playground.terminal.buffer.active;
            const cursor = buffer.baseY + buffer.cursorY;
            for (let i = 0; i < cursor; i++) {
                if (buffer.getLine(i).translateToString(true) === wanted) return true;
            }
            return false;
        },
        text,
        { timeout, polling: 50 },
    );
}

// The colour and weight of the cell at `column` of the first line that holds `text`.
const cellStyle = (page, text, column) =>
    page.evaluate(
        ([wanted, offset]) => {
            const buffer = window.playground.terminal.buffer.active;
            for (let i = 0; i < buffer.length; i++) {
                const line = buffer.getLine(i);
                const at = line.translateToString(true).indexOf(wanted);
                if (at < 0) continue;
                const cell = line.getCell(at + offset);
                return {
                    char: cell.getChars(),
                    palette: cell.isFgPalette() ? cell.getFgColor() : null,
                    default: cell.isFgDefault(),
                    bold: cell.isBold() !== 0,
                };
            }
            return null;
        },
        [text, column],
    );

async function openPage(url, options = {}) {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    await page.goto(url);
    await page.locator('#language option[value="python"]').waitFor({ state: 'attached' });
    return page;
}

async function waitForResult(page, status = 'completed') {
    await page.locator('#result-status', { hasText: status }).waitFor({ timeout: 60000 });
}

let browser;
let staticServer;
let pageOrigin;
let scratch;
let languagesFile;
before(async () => {
    browser = await chromium.launch({
        executablePath: chromiumPath(),
        args: [
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
    staticServer = await startStatic();
    pageOrigin = `http://127.0.0.1:${staticServer.address().port}`;
    await mkdir(artifacts, { recursive: true });
    scratch = await mkdtemp(path.join(tmpdir(), 'tavrel-playground-'));
    const { languages } = JSON.parse(await readFile(shippedLanguages, 'utf8'));
    languagesFile = path.join(scratch, 'languages.json');
    await writeFile(
        languagesFile,
        JSON.stringify({ languages: languages.filter((row) => runLanguages.includes(row.key)) }),
    );
});
after(async () => {
    await browser?.close();
    staticServer?.close();
    if (scratch) await rm(scratch, { recursive: true, force: true });
});

const colourProgram = String.raw`import sys, time
print("\033[31mred\033[0m plain \033[1;32mbold green\033[0m", flush=True)
for i in range(0, 101, 25):
    print(f"\rprogress {i:3d}%", end="", flush=True)
    time.sleep(0.05)
print(flush=True)
input()  # standard error and standard output are two pipes: order them by a typed line
print("to stderr", file=sys.stderr, flush=True)
`;

test('the service serves the page at /playground/, which runs a program on its own origin', async () => {
    const service = await startService();
    const page = await openPage(`${service.base}/playground`); // redirected to /playground/
    try {
        assert.equal(new URL(page.url()).pathname, '/playground/');
        assert.equal(await page.inputValue('#service-url'), service.base);
        const requests = [];
        // A request still being read when the page closes is left out, not an unhandled error.
        page.on('request', (req) =>
            req.allHeaders().then(
                (headers) => requests.push({ url: req.url(), headers }),
                () => {},
            ),
        );
        const sockets = [];
        page.on('websocket', (ws) => sockets.push(ws.url()));
        await page.uncheck('#tty'); // pipes: standard error in a colour of its own
        await page.selectOption('#language', 'python');
        await setCode(page, colourProgram);
        await page.click('#run');
        // The program's line break after the bar has been shown: only then does the typed line let
        // the program write to standard error.
        await waitForLine(page, 'progress 100%');
        await page.locator('#end-input:enabled').waitFor();
        await page.keyboard.press('Enter');
        await waitForResult(page);
        assert.equal(await page.textContent('#status'), 'completed');
        assert.match(await page.textContent('#result-time'), /^\d+\.\d{3} s$/);

        await settled(page);
        const lines = await terminalLines(page);
        // Colours are drawn, not shown as escapes; "\r" redraws one line instead of piling up.
        assert.deepEqual(
            lines.slice(0, 4),
            ['red plain bold green', 'progress 100%', '', 'to stderr'],
            JSON.stringify(lines),
        );
        assert.deepEqual(await cellStyle(page, 'red', 0), {
            char: 'r',
            palette: 1,
            default: false,
            bold: false,
        });
        assert.deepEqual(await cellStyle(page, 'plain', 0), {
            char: 'p',
            palette: null,
            default: true,
            bold: false,
        });
        assert.deepEqual(await cellStyle(page, 'bold green', 5), {
            char: 'g',
            palette: 2,
            default: false,
            bold: true,
        });
        // Standard error in a colour of its own.
        assert.deepEqual(await cellStyle(page, 'to stderr', 0), {
            char: 't',
            palette: 9,
            default: false,
            bold: false,
        });

        // Without a token, requests carry no Authorization and the terminal URL only the replay.
        const api = requests.filter((r) => new URL(r.url).pathname.startsWith('/api/'));
        assert.ok(api.some((r) => r.url.endsWith('/api/submit')));
        assert.ok(api.every((r) => !('authorization' in r.headers)));
        assert.equal(sockets.length, 1);
        assert.equal(new URL(sockets[0]).search, '?replay=1');

        // The terminal refits its columns and rows to the page.
        const size = () =>
            page.evaluate(() => ({
                cols: window.playground.terminal.cols,
                rows: window.playground.terminal.rows,
            }));
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.waitForFunction(() => window.playground.terminal.cols > 60);
        const desktop = await size();
        await page.screenshot({ path: path.join(artifacts, 'playground-desktop.png') });
        await page.setViewportSize({ width: 390, height: 844 });
        await page.waitForFunction((wide) => window.playground.terminal.cols < wide, desktop.cols);
        const phone = await size();
        assert.ok(phone.cols >= 30 && phone.rows >= 8, JSON.stringify({ desktop, phone }));
        assert.deepEqual((await terminalLines(page)).slice(0, 2), [
            'red plain bold green',
            'progress 100%',
        ]);
        await page.screenshot({
            path: path.join(artifacts, 'playground-phone.png'),
            fullPage: true,
        });
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

// Whether the editor shows highlighted words: a grammar has loaded and tokenized the text (plain
// text has no styled spans).
const highlighted = () =>
    [...document.querySelectorAll('#editor .cm-line span')].some((span) =>
        /(^| )ͼ/.test(span.className),
    );
const waitForHighlighting = (page) => page.waitForFunction(highlighted, null, { timeout: 10000 });

test("the language menu holds the service's rows; each brings its sample and mode, and a sample runs", async () => {
    const service = await startService({ LANGUAGES_FILE: shippedLanguages });
    const page = await openPage(`${service.base}/playground/`);
    try {
        const rows = await (await fetch(`${service.base}/api/languages?details=1`)).json();
        const menu = await page.$$eval('#language option', (options) =>
            options.map((o) => [o.value, o.textContent]),
        );
        assert.deepEqual(
            menu,
            rows.map((row) => [row.id, `${row.name} (${row.version})`]),
        );
        // The first row's sample is there at the start; each choice brings the row's own.
        assert.equal(await editorCode(page), rows[0].sample);
        for (const row of rows) {
            await page.selectOption('#language', row.id);
            assert.equal(await editorCode(page), row.sample, row.id);
            // A shipped row's mode is one the page has (an unknown one would be plain text).
            if (row.editorMode) {
                await waitForHighlighting(page).catch(() =>
                    assert.fail(`${row.id}: nothing highlighted as ${row.editorMode}`),
                );
            }
        }
        // The user's own program stays when the language changes.
        await setCode(page, 'mine\n');
        await page.selectOption('#language', rows[0].id);
        assert.equal(await editorCode(page), 'mine\n');

        // A language beyond the first six when the service has it, run from its own sample, which
        // an emptied editor takes.
        const id = rows.some((row) => row.id === 'ruby') ? 'ruby' : 'cpp';
        await setCode(page, '');
        await page.selectOption('#language', id);
        assert.equal(await editorCode(page), rows.find((row) => row.id === id).sample);
        await page.fill('#stdin', 'Ada\n');
        await page.click('#run');
        await waitForTerminal(page, 'Hello, Ada');
        await waitForResult(page);
        assert.equal(await page.textContent('#result-exit'), '0');
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

test("an operator's row shows and runs without a new page; a mode the page lacks is plain text", async () => {
    const { languages } = JSON.parse(await readFile(shippedLanguages, 'utf8'));
    const python = languages.find((row) => row.key === 'python');
    const added = {
        ...python,
        key: 'python-plain',
        name: 'Python, plain',
        editorMode: 'no-such-mode',
        sample: 'print("from the operator\'s row")\n',
    };
    const file = path.join(scratch, 'operator.json');
    await writeFile(file, JSON.stringify({ languages: [python, added] }));
    const service = await startService({ LANGUAGES_FILE: file });
    const page = await openPage(`${service.base}/playground/`);
    try {
        await waitForHighlighting(page); // Python's grammar
        await page.selectOption('#language', 'python-plain');
        assert.equal(await editorCode(page), added.sample);
        assert.match(
            await page.textContent('#language option[value="python-plain"]'),
            /^Python, plain \(.+\)$/,
        );
        // Plain text, also after a frame in which a grammar already loaded would have drawn.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
        assert.equal(await page.evaluate(highlighted), false);
        await page.click('#run');
        await waitForTerminal(page, "from the operator's row");
        await waitForResult(page);
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

test('line mode: local line editing, Enter sends the line, Ctrl+C is only shown', async () => {
    const service = await startService({ ALLOWED_ORIGINS: pageOrigin });
    const page = await openPage(`${pageOrigin}/?service=${encodeURIComponent(service.base)}`);
    try {
        await page.uncheck('#tty');
        await page.selectOption('#language', 'python');
        await setCode(
            page,
            'print("What is your name?", flush=True)\nname = input()\nprint("Hello, " + name + "!")\n',
        );
        await page.click('.cm-content');
        await page.keyboard.press('Control+Enter');
        // Live output before the run has ended: the program is waiting for its input.
        await waitForLine(page, 'What is your name?');
        assert.equal(await page.textContent('#status'), 'running');
        await page.locator('#end-input:enabled').waitFor();
        await page.keyboard.type('junk');
        await page.keyboard.press('Control+c');
        await waitForTerminal(page, 'junk^C');
        await page.keyboard.type('Adx');
        await page.keyboard.press('Backspace');
        await page.keyboard.type('a');
        await page.keyboard.press('Enter');
        await waitForTerminal(page, 'Hello, Ada!');
        await waitForResult(page);
        await settled(page);
        const lines = await terminalLines(page);
        assert.deepEqual(lines.slice(0, 4), ['What is your name?', 'junk^C', 'Ada', 'Hello, Ada!']);
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

test('line mode: Ctrl+D ends the input of a program that reads to the end; the result shows its figures', async () => {
    const service = await startService({ ALLOWED_ORIGINS: pageOrigin });
    const page = await openPage(`${pageOrigin}/?service=${encodeURIComponent(service.base)}`);
    try {
        await page.uncheck('#tty');
        await page.selectOption('#language', 'python');
        await setCode(
            page,
            'import sys\nprint("ready", flush=True)\nprint(sys.stdin.read().split())\n',
        );
        await page.click('#run');
        await waitForLine(page, 'ready');
        await page.locator('#end-input:enabled').waitFor();
        await page.keyboard.type('one two');
        await page.keyboard.press('Enter');
        await page.keyboard.type('three');
        await page.keyboard.press('Control+d'); // the typed line goes first
        await waitForTerminal(page, "['one', 'two', 'three']");
        assert.equal(await page.isDisabled('#end-input'), true);
        await waitForResult(page);
        assert.equal(await page.textContent('#result-exit'), '0');
        assert.match(await page.textContent('#result-cpu'), /^\d+\.\d{3} s$/);
        assert.match(await page.textContent('#result-memory'), /^\d+\.\d (MiB|KiB)$/);
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

const promptProgram = String.raw`#include <stdio.h>

int main(void) {
    char name[64];
    printf("Name: ");
    if (scanf("%63s", name) != 1) return 1;
    printf("Hello, %s!\n", name);
    return 0;
}
`;

test('terminal mode: a C prompt shows before anything is typed, and the remote terminal echoes', async () => {
    const service = await startService({ ALLOWED_ORIGINS: pageOrigin });
    const page = await openPage(`${pageOrigin}/?service=${encodeURIComponent(service.base)}`);
    try {
        assert.equal(await page.isChecked('#tty'), true); // on by default
        const bodies = [];
        page.on('request', (req) => {
            if (req.url().endsWith('/api/submit')) bodies.push(JSON.parse(req.postData()));
        });
        await page.selectOption('#language', 'c');
        await setCode(page, promptProgram);
        await page.click('#run');
        await waitForTerminal(page, 'Name:');
        assert.equal(await page.textContent('#status'), 'running');
        await page.keyboard.type('Ada');
        await page.keyboard.press('Enter');
        await waitForTerminal(page, 'Hello, Ada!');
        await waitForResult(page);
        await settled(page);
        // Typed once, echoed once: by the program's terminal, not by the page.
        assert.deepEqual((await terminalLines(page)).slice(0, 2), ['Name: Ada', 'Hello, Ada!']);
        const size = await page.evaluate(() => [
            window.playground.terminal.cols,
            window.playground.terminal.rows,
        ]);
        assert.deepEqual(
            bodies.map((b) => [b.tty, b.ttyCols, b.ttyRows]),
            [[true, ...size]],
        );
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

const argsProgram = `import sys, time
print(sys.argv[1:], flush=True)
time.sleep(30)
`;

test("a run's own limits, arguments and files go with the submission; a refused limit shows the service's text", async () => {
    // An operator's maximum below the language's own 90 s leaves the language's the most.
    const service = await startService({ MAX_TIME_SECONDS: '60' });
    const page = await openPage(`${service.base}/playground/`);
    try {
        const bodies = [];
        page.on('request', (req) => {
            if (req.url().endsWith('/api/submit')) bodies.push(JSON.parse(req.postData()));
        });
        await page.selectOption('#language', 'python');
        await setCode(page, argsProgram);
        await page.click('#run-options summary');
        await page.fill('#args', 'a b\n"q"\n');
        await page.fill('#limit-time', '1000');
        const answer = page.waitForResponse((res) => res.url().endsWith('/api/submit'));
        await page.click('#run');
        const refusal = await answer;
        assert.equal(refusal.status(), 400);
        const text = (await refusal.text()).trim();
        assert.equal(text, 'limits.timeSeconds must be at most 90');
        await waitForTerminal(page, 'Submission failed: ');
        assert.equal(await page.textContent('#status'), 'error');
        await settled(page);
        assert.ok(
            (await terminalLines(page)).includes(`Submission failed: ${text}`),
            JSON.stringify(await terminalLines(page)),
        );

        // Three seconds, not one: a cold start on a loaded host may take a second before the program prints.
        await page.fill('#limit-time', '3');
        assert.equal(await page.textContent('#options-count'), '(2 set)');
        await page.click('#add-file');
        await page.fill('#file-name', 'pkg/ data.txt');
        assert.match(await page.textContent('#file-problem'), /^A name is a relative path/);
        await page.fill('#file-name', 'pkg/data.txt');
        assert.equal(await page.textContent('#file-problem'), '');
        await setCode(page, 'beside\n'); // the file is the one in the editor now
        await page.click('#add-file'); // a second one, removed again
        await setCode(page, 'dropped\n');
        await page.click('#remove-file');
        assert.deepEqual(await page.locator('.file-tab').allTextContents(), [
            'Main source',
            'pkg/data.txt',
        ]);
        await page.click('.file-tab >> text=pkg/data.txt');
        assert.equal(await editorCode(page), 'beside\n');
        await page.click('.file-tab >> text=Main source');
        assert.equal(await editorCode(page), argsProgram);
        assert.equal(await page.isHidden('#file-bar'), true);
        await page.click('#run');
        await waitForTerminal(page, `['a b', '"q"']`);
        await waitForTerminal(page, 'Execution timed out after 3s');
        await waitForResult(page, 'failed');
        assert.equal(bodies.length, 2);
        assert.deepEqual(bodies[0].limits, { timeSeconds: 1000 });
        const { code, tty, args, limits, files } = bodies[1];
        assert.deepEqual(
            { code, tty, args, limits, files },
            {
                code: argsProgram,
                tty: true,
                args: ['a b', '"q"'],
                limits: { timeSeconds: 3 },
                files: [{ name: 'pkg/data.txt', content: 'beside\n' }],
            },
        );
        const id = await page.textContent('#submission');
        const result = await (await fetch(`${service.base}/api/result/${id}`)).json();
        assert.deepEqual(result.limits, { timeSeconds: 3 });
        assert.deepEqual(result.args, ['a b', '"q"']);
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

const sizeProgram = `import os, signal, time
def show(*_):
    print("size", *os.get_terminal_size(), flush=True)
signal.signal(signal.SIGWINCH, show)
show()
while True:
    time.sleep(1)
`;

// Waits for a line "size COLS ROWS" of the page terminal's size as it is then.
const waitForOwnSize = (page) =>
    page.waitForFunction(
        () => {
            const t = window.playground.terminal;
            const buffer = t.buffer.active;
            const wanted = `size ${t.cols} ${t.rows}`;
            for (let i = 0; i < buffer.baseY + buffer.cursorY; i++)
                if (buffer.getLine(i).translateToString(true) === wanted) return true;
            return false;
        },
        null,
        { timeout: 60000, polling: 50 },
    );

test("terminal mode: a refit resizes the program's terminal, Ctrl+C interrupts the program", async () => {
    const service = await startService({ ALLOWED_ORIGINS: pageOrigin });
    const page = await openPage(`${pageOrigin}/?service=${encodeURIComponent(service.base)}`);
    const size = () =>
        page.evaluate(
            () => `${window.playground.terminal.cols} ${window.playground.terminal.rows}`,
        );
    try {
        await page.selectOption('#language', 'python');
        await setCode(page, sizeProgram);
        const wide = await size();
        await page.click('#run');
        await waitForLine(page, `size ${wide}`);
        // The program hears of the new size (SIGWINCH) without a key pressed.
        await page.setViewportSize({ width: 700, height: 700 });
        await page.waitForFunction((before) => {
            const t = window.playground.terminal;
            return `${t.cols} ${t.rows}` !== before;
        }, wide);
        await waitForOwnSize(page);
        await page.keyboard.press('Control+c');
        await waitForTerminal(page, 'KeyboardInterrupt');
        await page.locator('#result-exit', { hasText: '130' }).waitFor({ timeout: 60000 });
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

const linesProgram = `for i in range(1, 201):
    print(f"line {i}")
print("ready", flush=True)
print("after", input())
`;

test('a terminal connection that drops opens again and shows the whole output once', async () => {
    const service = await startService({ ALLOWED_ORIGINS: pageOrigin });
    const relay = await startRelay(service.port);
    const page = await openPage(`${pageOrigin}/?service=${encodeURIComponent(relay.base)}`);
    try {
        const sockets = [];
        page.on('websocket', (ws) => sockets.push(ws.url()));
        await page.uncheck('#tty'); // pipes: the replay alone brings the output back
        await page.selectOption('#language', 'python');
        await setCode(page, linesProgram);
        await page.click('#run');
        await waitForLine(page, 'ready');
        assert.equal(relay.drop(), 1);
        // The page opens a second connection on its own, and takes keys again once it is open.
        for (let i = 0; i < 1200 && sockets.length < 2; i++)
            await new Promise((resolve) => setTimeout(resolve, 50));
        assert.equal(sockets.length, 2);
        await page.locator('#end-input:enabled').waitFor();
        await page.keyboard.type('Ada');
        await page.keyboard.press('Enter');
        await waitForResult(page);
        await settled(page);
        const want = Array.from({ length: 200 }, (_, i) => `line ${i + 1}`);
        want.push('ready', 'Ada', 'after Ada');
        const lines = await terminalLines(page);
        assert.deepEqual(lines.slice(0, want.length), want);
        // Then at most the service's closing notice.
        assert.deepEqual(
            lines.slice(want.length).filter((l) => l !== ''),
            lines.length > want.length ? ['Connection will close in 5 seconds'] : [],
        );
        assert.equal(sockets.length, 2);
        for (const url of sockets) assert.equal(new URL(url).search, '?replay=1');
    } finally {
        await page.context().close();
        relay.server.close();
        service.child.kill('SIGKILL');
    }
});

test('a share link holds language, code and input but not the token, and restores them', async () => {
    const service = await startService();
    const page = await openPage(`${service.base}/playground/`, {
        permissions: ['clipboard-read', 'clipboard-write'],
    });
    try {
        const code =
            'package main\n\nimport "fmt"\n\nfunc main() {\n\tfmt.Println("héllo & <bye> #1")\n}\n';
        await page.selectOption('#language', 'golang');
        await setCode(page, code);
        await page.fill('#stdin', 'line one\nline two');
        await page.fill('#access-token', 'secret-token');
        await page.click('#share');
        await page.locator('#share-status', { hasText: 'Link copied' }).waitFor();
        const link = await page.inputValue('#share-link');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
        const url = new URL(link);
        assert.equal(url.origin + url.pathname, `${service.base}/playground/`);
        const packed = new URLSearchParams(url.hash.slice(1)).get('code');
        const held = JSON.parse(inflateRawSync(Buffer.from(packed, 'base64url')).toString());
        assert.deepEqual(held, { language: 'golang', code, input: 'line one\nline two' });
        assert.ok(!link.includes('secret'));

        const opened = await openPage(link);
        try {
            await opened.waitForFunction(
                () => document.getElementById('language').value === 'golang',
            );
            assert.equal(await editorCode(opened), code);
            assert.equal(await opened.inputValue('#stdin'), 'line one\nline two');
            assert.equal(await opened.inputValue('#access-token'), '');
            await opened.click('#run');
            await waitForTerminal(opened, 'héllo & <bye> #1');
            await waitForResult(opened);
        } finally {
            await opened.context().close();
        }
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

test('an access token goes with every request as a bearer header and to the terminal as a parameter', async () => {
    // The service demands it, so the run below completes only if every request carries it.
    const token = 'to ken/+&=?';
    const service = await startService({ ALLOWED_ORIGINS: pageOrigin, AUTH_TOKENS: token });
    // Without the token the language list is refused, so the page is opened without waiting for it.
    const page = await (await browser.newContext()).newPage();
    await page.goto(`${pageOrigin}/?service=${encodeURIComponent(service.base)}`);
    try {
        await page
            .locator('#languages-status', { hasText: 'The service wants an access token' })
            .waitFor();
        await page.fill('#access-token', token);
        const requests = [];
        page.on('request', (req) =>
            req.allHeaders().then(
                (headers) => requests.push({ url: req.url(), method: req.method(), headers }),
                () => {},
            ),
        );
        const sockets = [];
        page.on('websocket', (ws) => sockets.push(ws.url()));
        await page.click('#service-form button[type=submit]'); // reloads the language list
        await page.locator('#languages-status:empty').waitFor({ state: 'attached' });
        await page.locator('#language option[value="python"]').waitFor({ state: 'attached' });
        await page.selectOption('#language', 'python');
        await setCode(page, 'print("with token")\n');
        await page.click('#run');
        await waitForTerminal(page, 'with token');
        await waitForResult(page);
        const api = requests.filter(
            (r) => r.url.startsWith(service.base) && r.method !== 'OPTIONS',
        );
        const paths = new Set(
            api.map((r) => new URL(r.url).pathname.replace(/[0-9a-f-]{36}$/, 'ID')),
        );
        for (const p of ['/api/languages', '/api/submit', '/api/result/ID'])
            assert.ok(paths.has(p), p);
        for (const r of api) assert.equal(r.headers.authorization, `Bearer ${token}`, r.url);
        assert.equal(sockets.length, 1);
        assert.equal(new URL(sockets[0]).search, `?replay=1&token=${encodeURIComponent(token)}`);
        assert.equal(new URL(sockets[0]).searchParams.get('token'), token);
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

test('output the terminal was never sent is shown from the result', async () => {
    const service = await startService();
    const page = await openPage(`${service.base}/playground/`);
    try {
        // A language the service does not know fails before anything runs, with no output pushed.
        await page.evaluate(() =>
            document.getElementById('language').add(new Option('None', 'no-such-language')),
        );
        await page.selectOption('#language', 'no-such-language');
        await setCode(page, 'print(1)\n');
        await page.click('#run');
        await waitForResult(page, 'failed');
        await waitForTerminal(page, 'Unsupported language: no-such-language');
    } finally {
        await page.context().close();
        service.child.kill('SIGKILL');
    }
});

test('a service that does not list the page origin is refused by the browser', async () => {
    const service = await startService({ ALLOWED_ORIGINS: 'http://other.example' });
    const context = await browser.newContext();
    const page = await context.newPage();
    try {
        // A submission made outside the browser, so that the terminal has something to open on.
        const submitted = await fetch(`${service.base}/api/submit`, {
            method: 'POST',
            body: JSON.stringify({ id: 'refused', code: 'print(1)', language: 'python' }),
        });
        assert.equal(submitted.status, 200);
        await page.goto(`${pageOrigin}/?service=${encodeURIComponent(service.base)}`);
        await page.locator('#languages-status', { hasText: 'Cannot reach the service' }).waitFor();
        // Without a list nothing is submitted, and the page says why.
        await page.click('#run');
        await waitForTerminal(page, 'No language to run in');
        assert.equal(await page.textContent('#status'), 'idle');
        const outcome = await page.evaluate(async (base) => {
            const rest = await fetch(`${base}/api/status/refused`).then(
                () => 'allowed',
                () => 'refused',
            );
            const ws = await new Promise((resolve) => {
                const socket = new WebSocket(
                    `${base.replace('http', 'ws')}/api/ws/terminal/refused`,
                );
                socket.onopen = () => resolve('open');
                socket.onerror = () => resolve('error');
            });
            return { rest, ws };
        }, service.base);
        assert.deepEqual(outcome, { rest: 'refused', ws: 'error' });
        assert.equal(await handshakeStatus(service.port, 'refused', pageOrigin), 403);
        assert.equal(await handshakeStatus(service.port, 'refused', 'http://other.example'), 101);
    } finally {
        await context.close();
        service.child.kill('SIGKILL');
    }
});
